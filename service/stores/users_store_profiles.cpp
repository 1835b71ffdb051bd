// The users store: the rows of the centrally managed backup profiles (table VLMProfiles)
// and their links to groups (VLMProfilesGroups). Their files: users_store_profile_files.cpp.
#include <fmt/format.h>

#include <chrono>
#include <random>

#include "common/random.h"
#include "model/json.h"
#include "service/log/debug_log.h"
#include "service/stores/users_store.h"
#include "service/stores/users_tables.h"

namespace vlm {

using namespace users_tables;

// Keeps the profile rows and their group links, and hands out the list of managed profiles both as
// an array and as JSON text that is kept between calls. Changes to the rows go through
// WriteProfileRows, which raises FProfilesGeneration; ManagedProfilesJSON compares that number
// with the one its kept text was read at to decide whether the text still holds. Link changes run
// as plain statements and do not raise it, so a listing that came to show groups would need them
// counted too. Methods returning a string answer with an empty one on success and a message
// otherwise. Deleting a profile takes its links first, then its row.
std::string TDBUsers::NewProfileGUID() {
  try {
    return NewGUID();
  } catch (const std::exception&) {
    // The secure source failed: decimal random numbers, cut to 32 characters.
    std::random_device device;
    // The clock is mixed in so that the seed still differs between calls if the device yields the
    // same value each time.
    std::mt19937 generator(device() ^
                           static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int> distribution(0, 2147483646);
    // One number adds 1 to 10 digits, so at least four are needed. The text may overshoot, for
    // example 31 digits plus 10 make 41, and the cut below brings it back to 32.
    std::string guid;
    while (guid.size() < 32) guid += std::to_string(distribution(generator));
    guid.resize(32);
    return guid;
  }
}

// ProfileDetails is changed as well as read: the caller finds the new GUID in it afterwards, even
// when the insert itself fails. A blank name is turned away before that, leaving the record
// untouched.
std::string TDBUsers::InsertProfile(ProfileStruct& ProfileDetails) {
  constexpr const char* kOperation = "TDBUsers.InsertProfile";
  ProfileStructRecord& profile = ProfileDetails.Item;
  WriteDebugPair(ESL_Debug, kOperation, profile.ProfileName);
  if (IsBlank(profile.ProfileName)) {
    std::string message = "Profile name cannot be blank.";
    LogOperationMessage(kOperation, message);
    return message;
  }
  // Replaces whatever GUID the caller sent, so an insert cannot choose its own.
  profile.ProfileGUID = NewProfileGUID();
  // The flag is cleared on a copy: a new row starts unmarked while the caller's record keeps the
  // value it came with.
  ProfileStructRecord row = profile;
  row.DeleteProfile = false;
  return GuardedCall(
      kOperation,
      [&] {
        WriteProfileRows(kInsertProfile, ProfilesTable().Values(row));
        return std::string();
      },
      WriteFailure(
          [&](const std::exception&) { return fmt::format("Duplicate profile name: {}", profile.ProfileName); }));
}

// Answers with the GUID of the first row found. An unknown name and a failed query both end in an
// empty string, so the caller cannot tell them apart; the log can.
std::string TDBUsers::GetProfileGUID(const std::string& Profilename) {
  constexpr const char* kOperation = "TDBUsers.GetProfileGUID";
  WriteDebugPair(ESL_Debug, kOperation, Profilename);
  return GuardedCall(
      kOperation,
      [&] {
        ProfileStructRecord profile;
        bool first = true;
        Query(kSelectProfileGUID, {Profilename}, [&](const TStatement& aRow) {
          if (first) ProfilesTable().Read(aRow, profile, {"ProfileGUID"});
          first = false;
        });
        return profile.ProfileGUID;
      },
      LogAndAnswer(std::string()));
}

// Only sets or clears the mark; the row and its group links stay. The number of changed rows
// decides the answer: with none changed, the caller gets the text about a missing profile.
std::string TDBUsers::MarkProfileForDeletion(const std::string& Profilename, bool MarkForDeletion) {
  constexpr const char* kOperation = "TDBUsers.MarkProfileForDeletion";
  WriteDebugPair(ESL_Debug, kOperation, Profilename);
  ProfileStructRecord row;
  row.ProfileName = Profilename;
  row.DeleteProfile = MarkForDeletion;
  return GuardedCall(
      kOperation,
      [&] {
        return UpdateAnswer(
            kOperation, WriteProfileRows(kMarkProfile, ProfilesTable().Values(row, {"DeleteProfile", "Profilename"})),
            fmt::format("Profile cannot be updated because it does not exist: {}", Profilename));
      },
      LogAndErrorText);
}

namespace {
constexpr const char* kGetManagedProfiles = "TDBUsers.GetManagedProfiles";
}  // namespace

// Any new statement that changes profile rows must go through here, or ManagedProfilesJSON would
// keep answering with its old text. For example, with a listing kept at generation 4, a write
// makes it 5, and the next call sees the difference and reads the rows again.
std::int64_t TDBUsers::WriteProfileRows(std::string_view aSQL, std::span<const TDBValue> aParams) {
  // Declared before the counter object, so it is destroyed after it: the generation goes up while
  // the lock is still held, and no reader can slip in between the change and its count.
  auto lock = Lock();
  // Counted when the statement failed too: what it may have changed is read again.
  struct TNewGeneration {
    std::atomic<std::uint64_t>& generation;
    ~TNewGeneration() { ++generation; }
  } counted{FProfilesGeneration};
  return Execute(aSQL, aParams);
}

// A failure is raised, not turned into an empty array, so ManagedProfilesJSON leaves before it
// could keep a listing that was never read.
ProfileArray TDBUsers::ReadManagedProfiles() {
  return GuardedCall(
      kGetManagedProfiles,
      [&] {
        ProfileArray result;
        Query(kSelectProfiles, {}, [&](const TStatement& aRow) { result.Add(ProfilesTable().Read(aRow)); });
        return result;
      },
      LogAndRaise);
}

ProfileArray TDBUsers::GetManagedProfiles() {
  WriteDebugLine(ESL_Debug, kGetManagedProfiles);
  return ReadManagedProfiles();
}

// The text is shared and constant: a caller may go on using its pointer after a later call has
// replaced the kept listing.
std::shared_ptr<const std::string> TDBUsers::ManagedProfilesJSON() {
  WriteDebugLine(ESL_Debug, kGetManagedProfiles);
  {
    // Released at the end of this block, before the store's lock is requested. Further down the
    // store's lock is taken first and this one inside it; holding both in the opposite order here
    // could deadlock two callers.
    std::lock_guard kept(FListingLock);
    if (FListing && FListingGeneration == FProfilesGeneration.load()) return FListing;
  }
  // Read under the store's lock, which every write of the rows holds while it counts its
  // generation: the listing shows every generation up to the one taken here.
  auto lock = Lock();
  const std::uint64_t generation = FProfilesGeneration.load();
  auto listing = std::make_shared<const std::string>(ToJSON(ReadManagedProfiles()));
  // Inside a transaction the rows may still be rolled back; on PostgreSQL another node may
  // change them at any time, so nothing is kept there.
  if (!InTransaction() && !IsPostgreSQL()) {
    std::lock_guard kept(FListingLock);
    // Text and generation change together under FListingLock, so the check at the top cannot pair
    // a new text with an old number.
    FListing = listing;
    FListingGeneration = generation;
  }
  return listing;
}

std::string TDBUsers::AddProfileToGroup(const std::string& Profilename, const std::string& Groupname) {
  constexpr const char* kOperation = "TDBUsers.AddProfileToGroup";
  WriteDebugTriple(ESL_Debug, kOperation, Profilename, Groupname);
  return GuardedCall(
      kOperation,
      [&] {
        Execute(kInsertProfileGroup, ProfilesGroupsTable().Values(TGroupLink{Profilename, Groupname}));
        return std::string();
      },
      WriteFailure([](const std::exception& e) {
        return fmt::format("Cannot create profile group relationship: {}", e.what());
      }));
}

bool TDBUsers::DeleteProfileFromGroup(const std::string& Profilename, const std::string& Groupname) {
  constexpr const char* kOperation = "TDBUsers.DeleteProfileFromGroup";
  WriteDebugTriple(ESL_Debug, kOperation, Profilename, Groupname);
  return ExecuteLogged(*this, kOperation, kDeleteProfileGroup, {Profilename, Groupname});
}

bool TDBUsers::DeleteProfileFromGroups(const std::string& Profilename) {
  constexpr const char* kOperation = "TDBUsers.DeleteProfileFromGroups";
  WriteDebugPair(ESL_Debug, kOperation, Profilename);
  return ExecuteLogged(*this, kOperation, kDeleteProfileGroups, {Profilename});
}

StringsArray TDBUsers::ProfilesGroups(const std::string& Profilename) {
  WriteDebugPair(ESL_Debug, "TDBUsers.ProfilesGroups", Profilename);
  return QueryNames(*this, "TDBUsers.ProfilesGroups", kSelectProfilesGroups, Profilename);
}

StringsArray TDBUsers::GroupsProfiles(const std::string& Groupname) {
  WriteDebugPair(ESL_Debug, "TDBUsers.GroupsProfiles", Groupname);
  return QueryNames(*this, "TDBUsers.GroupsProfiles", kSelectGroupsProfiles, Groupname);
}

StringsArray TDBUsers::UsersProfiles(const std::string& Username) {
  WriteDebugPair(ESL_Debug, "TDBUsers.UsersProfiles", Username);
  return QueryNames(*this, "TDBUsers.UsersProfiles", kSelectUsersProfiles, Username);
}

// Links go first, and if that fails the row is left alone, so no links remain that name a deleted
// profile.
bool TDBUsers::DeleteProfileRow(const std::string& aOperation, const std::string& Profilename) {
  if (!DeleteProfileFromGroups(Profilename)) return false;
  return GuardedCall(
      aOperation,
      [&] {
        // Needs a name of its own because the span passed below only points at the value, with a
        // length of 1, and does not own it.
        const TDBValue name(Profilename);
        WriteProfileRows(kDeleteProfile, {&name, 1});
        // The count of deleted rows is not looked at: a name without a row answers true as well.
        return true;
      },
      LogAndAnswer(false));
}

}  // namespace vlm
