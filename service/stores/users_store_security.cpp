// The users store: security profiles (table VLMSecurityProfiles), their rights kept as
// one text of letters.
#include <fmt/format.h>

#include "service/log/debug_log.h"
#include "service/stores/users_store.h"
#include "service/stores/users_tables.h"

namespace vlm {

using namespace users_tables;

namespace {

// Ties one right of a profile to the letter that stands for it. Both the writing and the reading
// of the rights text walk the same list of these pairs, so a right added there is handled in both
// directions at once.
struct TSecurityLetter {
  bool SecurityStructRecord::*Flag;
  char Letter;
};

// The letters are what stored rows contain, so changing or reusing one changes the meaning of
// profiles already saved. Each letter must stay unique, and none may be '*', which marks full
// access. AllAccess has no entry because it is not kept as a letter. The order here is the order
// of the letters in the text.
constexpr TSecurityLetter kSecurityLetters[] = {
    {&SecurityStructRecord::CanCreateProfiles, 'C'},       {&SecurityStructRecord::CanDeleteProfiles, 'D'},
    {&SecurityStructRecord::CanModifyProfiles, 'M'},       {&SecurityStructRecord::CanExportProfiles, 'E'},
    {&SecurityStructRecord::CanImportProfiles, 'I'},       {&SecurityStructRecord::CanRenameProfiles, 'R'},
    {&SecurityStructRecord::CanModifyGlobalSettings, 'G'}, {&SecurityStructRecord::CanModifyLoginSettings, 'L'},
    {&SecurityStructRecord::CanRunProfilesManually, 'P'},  {&SecurityStructRecord::CanRunProfilesToRestore, 'S'},
};

TSecurityRow Row(const SecurityStructRecord& aProfile) {
  return {aProfile.ProfileName, aProfile.Description, TDBUsers::CreateSecurityProfileString(aProfile)};
}

// The inverse of Row(): the rights come back from the text, which sets AllAccess and each listed
// flag.
SecurityStructRecord Profile(const TSecurityRow& aRow) {
  SecurityStructRecord profile;
  profile.ProfileName = aRow.ProfileName;
  profile.Description = aRow.Description;
  TDBUsers::DecodeSecurityProfileString(aRow.Security, profile);
  return profile;
}

}  // namespace

// Full access replaces the letters, so individual flags set beside AllAccess are lost: such a
// profile is read back with AllAccess true and the others false. Without it, a profile that may
// create, modify and run manually gives "CMP", and one without rights gives an empty text.
std::string TDBUsers::CreateSecurityProfileString(const SecurityStructRecord& aSecurity) {
  if (aSecurity.AllAccess) return "*";
  std::string text;
  for (const auto& entry : kSecurityLetters)
    if (aSecurity.*entry.Flag) text += entry.Letter;
  return text;
}

void TDBUsers::DecodeSecurityProfileString(std::string_view aText, SecurityStructRecord& aSecurity) {
  // Only the exact text "*" grants full access; "*C" gives the right of 'C' alone.
  aSecurity.AllAccess = aText == "*";
  // Every listed flag is assigned, not just those found, so rights already in aSecurity do not
  // survive. The order of letters does not matter, unknown letters are ignored, and a lower-case
  // letter grants nothing.
  for (const auto& entry : kSecurityLetters) aSecurity.*entry.Flag = aText.find(entry.Letter) != std::string_view::npos;
}

// Answers an empty text on success and otherwise the message for the caller; a blank name is
// refused before the database is touched.
std::string TDBUsers::AddSecurityProfile(const SecurityStruct& Details) {
  constexpr const char* kOperation = "TDBUsers.AddSecurityProfile";
  const SecurityStructRecord& profile = Details.Item;
  WriteDebugPair(ESL_Debug, kOperation, profile.ProfileName);
  if (IsBlank(profile.ProfileName)) {
    std::string message = "Profile name cannot be blank.";
    LogOperationMessage(kOperation, message);
    return message;
  }
  const TSecurityRow row = Row(profile);
  return GuardedCall(
      kOperation,
      [&] {
        Execute(kInsertSecurityProfile, SecurityProfilesTable().Values(row));
        return std::string();
      },
      WriteFailure(
          [&](const std::exception&) { return fmt::format("Duplicate security profile: {}", profile.ProfileName); }));
}

std::string TDBUsers::ModifySecurityProfile(const SecurityStruct& NewDetails) {
  constexpr const char* kOperation = "TDBUsers.ModifySecurityProfile";
  const SecurityStructRecord& profile = NewDetails.Item;
  WriteDebugPair(ESL_Debug, kOperation, profile.ProfileName);
  const TSecurityRow row = Row(profile);
  return GuardedCall(
      kOperation,
      [&] {
        // The values are bound by position: the two columns being set come first and the name of
        // the WHERE clause last, as in kUpdateSecurityProfile.
        return UpdateAnswer(
            kOperation,
            Execute(kUpdateSecurityProfile,
                    SecurityProfilesTable().Values(row, {"Description", "Security", "ProfileName"})),
            fmt::format("Security profile cannot be updated because it does not exist: {}", profile.ProfileName));
      },
      LogAndErrorText);
}

// True means that the statement ran, not that a profile of this name existed.
bool TDBUsers::DeleteSecurityProfile(const std::string& Profilename) {
  constexpr const char* kOperation = "TDBUsers.DeleteSecurityProfile";
  WriteDebugPair(ESL_Debug, kOperation, Profilename);
  return ExecuteLogged(*this, kOperation, kDeleteSecurityProfile, {Profilename});
}

// A failure is logged and raised, so an empty array means that the table has no profiles.
SecurityArray TDBUsers::GetSecurityProfiles() {
  constexpr const char* kOperation = "TDBUsers.GetSecurityProfiles";
  WriteDebugLine(ESL_Debug, kOperation);
  return GuardedCall(
      kOperation,
      [&] {
        SecurityArray result;
        Query(kSelectSecurityProfiles, {},
              [&](const TStatement& aRow) { result.Add(Profile(SecurityProfilesTable().Read(aRow))); });
        return result;
      },
      LogAndRaise);
}

// Answers nullopt when no row matches; a failure is raised instead, so the two cannot be confused.
std::optional<SecurityStruct> TDBUsers::GetSecurityProfile(const std::string& Profilename) {
  constexpr const char* kOperation = "TDBUsers.GetSecurityProfile";
  WriteDebugPair(ESL_Debug, kOperation, Profilename);
  return GuardedCall(
      kOperation,
      [&] {
        std::optional<SecurityStruct> result;
        Reading().Query(kSelectSecurityProfile, {Profilename}, [&](const TStatement& aRow) {
          if (result) return;
          // The query selects only the description and the rights, so the name is taken from the
          // argument. As the column ignores case, the profile returned carries the caller's
          // spelling, which may differ from the stored one.
          TSecurityRow row{Profilename, {}, {}};
          SecurityProfilesTable().Read(aRow, row, {"Description", "Security"});
          result.emplace();
          result->Item = Profile(row);
        });
        return result;
      },
      LogAndRaise);
}

}  // namespace vlm
