/*
 * Answers console calls from vectors and maps held in memory, so a test can fill them, run a
 * window and inspect the result. Each operation here starts with Called, which logs it, runs the
 * test's hook, raises a planned failure and checks the administrator right; the stored data is
 * touched only after that returns. Listings hand out copies, while edits go through the Find
 * lookups to the stored records. Users, groups and profiles are tied together by name pairs, so
 * deletes also have to clear the links. Refusals mostly come back as text, with an empty string
 * for success; exceptions stand for failed calls.
 */
#include "fake_console_client.h"

#include "common/datetime.h"
#include "common/hash.h"
#include "common/random.h"
#include "model/errors.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace vlm::test {

namespace fn = wire::fn;

namespace {

// Compares through QString so that letter case is folded for Unicode text as well as ASCII; both
// strings are read as UTF-8.
bool Same(const std::string& a, const std::string& b) {
  return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

// Copies the stored rows into the list type A, so a caller that changes its listing leaves the
// stored data alone.
template <class A, class T>
A ListOf(const std::vector<T>& aItems) {
  A list;
  list.Items() = aItems;
  return list;
}

// Returns the first match, with aKey a pointer to the member that holds the name. The result
// points into the vector, so it must not be used after rows are added to or erased from it.
template <class T, class Key>
T* FindBy(std::vector<T>& aItems, const std::string& aName, Key aKey) {
  for (T& item : aItems) {
    if (Same(item.*aKey, aName)) return &item;
  }
  return nullptr;
}

// The names linked to aName in a list of (member, group) links: the groups of a member
// (aByMember) or the members of a group.
StringsArray Linked(const std::vector<std::pair<std::string, std::string>>& aLinks, const std::string& aName,
                    bool aByMember) {
  StringsArray names;
  for (const auto& [member, group] : aLinks) {
    if (Same(aByMember ? member : group, aName)) names.Add(aByMember ? group : member);
  }
  return names;
}

bool Unlink(std::vector<std::pair<std::string, std::string>>& aLinks, const std::string& aMember,
            const std::string& aGroup) {
  // An empty name matches every link on its side: Unlink(links, "ann", {}) removes all of ann's
  // links, and two empty names would clear the whole list. The result tells whether anything was
  // removed.
  return std::erase_if(aLinks, [&](const auto& l) {
           return (aMember.empty() || Same(l.first, aMember)) && (aGroup.empty() || Same(l.second, aGroup));
         }) > 0;
}

// A link as the service's link tables take it: both ends must exist, once.
std::string Link(std::vector<std::pair<std::string, std::string>>& aLinks, bool aMemberExists, bool aGroupExists,
                 const std::string& aMember, const std::string& aGroup, const char* aWhat) {
  std::string failure;
  // A missing end is reported before a duplicate, and in both cases the list stays as it was.
  // Success is the empty string.
  if (!aMemberExists || !aGroupExists) {
    failure = "FOREIGN KEY constraint failed";
  } else {
    for (const auto& [member, group] : aLinks) {
      if (Same(member, aMember) && Same(group, aGroup)) failure = "UNIQUE constraint failed";
    }
  }
  if (!failure.empty()) return fmt::format("Cannot create {} group relationship: {}", aWhat, failure);
  // The names are stored in the spelling the caller used, which works because links are compared
  // without regard to case.
  aLinks.emplace_back(aMember, aGroup);
  return {};
}

// The start of the listings' time window (UTC): the last aTimeOffset units.
TDateTime WindowStart(int64_t aTimeOffset, ETimeLevel aTimeType) {
  // Times count in days, so each unit is a fraction of one, picked by the numeric value of
  // aTimeType: an offset of 12 at index 2 gives 12 / 24 = 0.5 day before now. Values outside 0 to
  // 3 are clamped to the nearest end so that the table is not read out of bounds.
  static constexpr double kDaysPer[] = {1.0 / 86400.0, 1.0 / 1440.0, 1.0 / 24.0, 1.0};
  return NowUTC() - static_cast<double>(aTimeOffset) * kDaysPer[std::clamp(static_cast<int>(aTimeType), 0, 3)];
}

// The newest aLimit of aRows (all below 1) in ascending order of aTime, and an extra
// last row with aMarker set when some were left out.
template <class T, class Time, class Marker>
std::vector<T> Newest(std::vector<T> aRows, int64_t aLimit, Time aTime, Marker aMarker) {
  // A stable sort keeps rows with equal times in the order they were added, so listings are
  // repeatable.
  std::stable_sort(aRows.begin(), aRows.end(), [&](const T& a, const T& b) { return a.*aTime < b.*aTime; });
  // A limit below 1 returns everything, and so does a limit that the rows just reach; no marker is
  // set then.
  if (aLimit < 1 || static_cast<int64_t>(aRows.size()) <= aLimit) return aRows;
  // One row more than the limit is taken, and the last one carries the marker in place of its own
  // text. With rows 1 to 5 and a limit of 2, rows 3, 4 and 5 come back and row 5 is marked. The
  // check above guarantees at least aLimit + 1 rows, so the start iterator stays in range.
  std::vector<T> rows(aRows.end() - aLimit - 1, aRows.end());
  rows.back().*aMarker = kLimitMarker;
  return rows;
}

// The names the history knows (aFrom of each row), each once, as records with aTo set.
template <class A, class R>
A HistoryNames(const std::vector<HistoryStructRecord>& aHistory, std::string HistoryStructRecord::*aFrom,
               std::string R::*aTo) {
  A names;
  for (const HistoryStructRecord& h : aHistory) {
    const auto& items = names.Items();
    // Names are compared exactly here, so two spellings that differ in case give two entries. The
    // order is that of first appearance in the history.
    if (std::none_of(items.begin(), items.end(), [&](const R& r) { return r.*aTo == h.*aFrom; })) {
      R record;
      record.*aTo = h.*aFrom;
      names.Add(record);
    }
  }
  return names;
}

}  // namespace

// ---- what the test steers ----

TFakeConsoleClient& TFakeConsoleClient::WithDefaults() {
  // The profile is created along with the user that names it, because Login looks the rights up by
  // that name and AddUser and ModifyUser demand an existing profile. Calling this twice would add
  // the rows twice.
  SecurityStructRecord all;
  all.ProfileName = "AllAccess";
  all.AllAccess = true;
  SecurityProfiles.push_back(all);
  UserStructRecord admin;
  admin.Username = "admin";
  admin.Roles = "admin";
  admin.SecurityProfile = "AllAccess";
  Users.push_back(admin);
  Sessions.push_back({SessionID, "admin", "127.0.0.1", "admin"});
  return *this;
}

// Plans queue up and are each used once, so two calls with the same operation make its next two
// calls fail, in the order planned.
void TFakeConsoleClient::FailNext(const QString& aOperation, const std::string& aMessage) {
  FPlanned.push_back({aOperation, false, aMessage});
}

void TFakeConsoleClient::AbandonNext(const QString& aOperation, const std::string& aMessage) {
  FPlanned.push_back({aOperation, true, aMessage});
}

std::string TFakeConsoleClient::ServiceError(const std::string& aMessage) {
  return "Call failed: Server exception: " + aMessage;
}

bool TFakeConsoleClient::Accepts(const std::string& aUsername, const std::string& aPassword) const {
  for (const UserStructRecord& u : Users) {
    // An empty password is compared as an empty string instead of being hashed, so it fits only a
    // user whose stored hash is empty. The first user with the name decides.
    if (Same(u.Username, aUsername))
      return u.MD5Password == (aPassword.empty() ? std::string() : PasswordHash(aPassword));
  }
  return false;
}

UserStructRecord* TFakeConsoleClient::FindUser(const std::string& aName) {
  return FindBy(Users, aName, &UserStructRecord::Username);
}
GroupStructRecord* TFakeConsoleClient::FindGroup(const std::string& aName) {
  return FindBy(Groups, aName, &GroupStructRecord::Name);
}
SecurityStructRecord* TFakeConsoleClient::FindSecurityProfile(const std::string& aName) {
  return FindBy(SecurityProfiles, aName, &SecurityStructRecord::ProfileName);
}
ProfileStructRecord* TFakeConsoleClient::FindProfile(const std::string& aName) {
  return FindBy(Profiles, aName, &ProfileStructRecord::ProfileName);
}
UniqueLYNXStructRecord* TFakeConsoleClient::FindAgent(const std::string& aUniqueID) {
  return FindBy(Agents, aUniqueID, &UniqueLYNXStructRecord::UniqueID);
}

// The order matters: the call is logged before anything can throw, so failed and refused calls
// show in Calls too. Planned failures come before the access check and therefore win over a
// refusal.
void TFakeConsoleClient::Called(const wire::Function& aFunction, const char* aOperation) {
  // The name is built from pointer and length, so it need not end in a null character. aOperation
  // is given where the console's method name is to be logged instead of the function's own, and
  // plans are matched against this logged name.
  const QString operation =
      aOperation ? QString::fromLatin1(aOperation) : QString::fromLatin1(aFunction.name.data(), aFunction.name.size());
  Calls << operation;
  // The hook runs before the plans are searched, so it may itself plan a failure that hits this
  // very call.
  if (BeforeCall) BeforeCall(operation);
  // The oldest plan that fits wins, whether it names this operation or has an empty name that fits
  // any.
  const auto planned = std::find_if(FPlanned.begin(), FPlanned.end(), [&](const TPlannedCall& p) {
    return p.Operation.isEmpty() || p.Operation == operation;
  });
  if (planned != FPlanned.end()) {
    // Copied first, because erasing invalidates the iterator; erased before throwing, so that the
    // plan fires only once.
    const TPlannedCall call = *planned;
    FPlanned.erase(planned);
    if (call.Abandon) throw ECallAbandoned(call.Message);
    throw std::runtime_error(call.Message);
  }
  // The refusal names the function as the wire contract does, which can differ from the name
  // logged in Calls.
  if (aFunction.access == wire::Access::AdminOnly && !Admin) {
    throw std::runtime_error(ServiceError(fmt::format(fmt::runtime(kAdminOnlyFormat), aFunction.name)));
  }
}

// ---- the login and the service ----

LoginResultRecord TFakeConsoleClient::Login(const std::string& aUsername, const std::string& aPassword) {
  Called(fn::Login);
  LoginResultRecord result;
  // A refused login is a normal answer with Success unset, not an exception. Admin, LoginName and
  // the user's row keep their values.
  if (!Accepts(aUsername, aPassword)) return result;
  // The dereference relies on Accepts having just found this user with the same comparison.
  UserStructRecord& user = *FindUser(aUsername);
  user.LastLogin = NowUTC();
  user.LastAddress = "127.0.0.1";
  result.Success = true;
  // The role must read exactly "admin", in lower case. IsAdmin then feeds Admin, which decides
  // what Called lets through from here on.
  result.IsAdmin = user.Roles == "admin";
  // When the named security profile does not exist, the result keeps its default rights.
  if (const SecurityStructRecord* security = FindSecurityProfile(user.SecurityProfile)) result.Security = *security;
  Admin = result.IsAdmin;
  // The stored spelling is kept, not the one typed at the login.
  LoginName = user.Username;
  LoggedOut = false;
  return result;
}

void TFakeConsoleClient::Logout() {
  Called(fn::Logout);
  // Only the flag changes: Admin and LoginName stay, and Called does not look at the flag, so
  // later calls are still answered.
  LoggedOut = true;
}

std::string TFakeConsoleClient::RestartService() {
  Called(fn::RestartService);
  ++Restarts;
  // Saved settings take effect here: after SetConfig, GetConfig(true) shows the old values until
  // this line has run.
  RuntimeConfig = SavedConfig;
  return RestartAnswer;
}

bool TFakeConsoleClient::BackupDatabase() {
  Called(fn::Backup, "BackupDatabase");
  return true;
}

VersionRecord TFakeConsoleClient::Version() {
  Called(fn::Version);
  return ServiceVersion;
}

ConfigStructRecord TFakeConsoleClient::GetConfig(bool aRuntime) {
  Called(fn::GetConfig);
  return aRuntime ? RuntimeConfig : SavedConfig;
}

bool TFakeConsoleClient::SetConfig(const ConfigStructRecord& aNewConfig) {
  Called(fn::SetConfig);
  SavedConfig = aNewConfig;
  return true;
}

std::string TFakeConsoleClient::MySessionID() {
  Called(fn::MySessionID);
  return SessionID;
}

SessionArray TFakeConsoleClient::GetSessions() {
  Called(fn::GetSessions);
  return ListOf<SessionArray>(Sessions);
}

AuditArray TFakeConsoleClient::GetAudit(int64_t aFromEpochMs, int64_t aToEpochMs, const std::string& aUser,
                                        int64_t aMaxRecords) {
  Called(fn::GetAudit);
  std::vector<AuditStructRecord> rows;
  for (const AuditStructRecord& a : Audit) {
    const int64_t at = DateTimeToUnixMs(a.AuditTime);
    // A bound of 0 leaves that side open, and both bounds are inclusive. The filters apply before
    // the limit, so aMaxRecords counts matching rows only.
    if ((aFromEpochMs == 0 || at >= aFromEpochMs) && (aToEpochMs == 0 || at <= aToEpochMs) &&
        (aUser.empty() || Same(a.Username, aUser))) {
      rows.push_back(a);
    }
  }
  return ListOf<AuditArray>(Newest(rows, aMaxRecords, &AuditStructRecord::AuditTime, &AuditStructRecord::Outcome));
}

// The pairs as the test set them, in their order (a test adds the limit marker itself).
FleetHealthArray TFakeConsoleClient::GetFleetHealth(int64_t) {
  Called(fn::GetFleetHealth);
  return ListOf<FleetHealthArray>(FleetHealth);
}

// ---- access lists ----

std::string TFakeConsoleClient::AddHostname(const HostnameStructRecord& aDetails) {
  Called(fn::AddHostname);
  // The blank check comes first so that an empty name is never stored. The returned text is the
  // refusal, and an empty string means the name was added.
  if (aDetails.Hostname.empty()) return "The Hostname cannot be blank.";
  if (FindBy(Hostnames, aDetails.Hostname, &HostnameStructRecord::Hostname)) {
    return "Duplicate hostname: " + aDetails.Hostname;
  }
  Hostnames.push_back(aDetails);
  return {};
}

void TFakeConsoleClient::DeleteHostname(const std::string& aHostname) {
  Called(fn::DeleteHostname);
  // Deleting an unlisted name does nothing and is not reported.
  std::erase_if(Hostnames, [&](const HostnameStructRecord& h) { return Same(h.Hostname, aHostname); });
}

// A listed name answers whether it is allowed; an unlisted one can access while no
// name is listed.
bool TFakeConsoleClient::HostnameCanAccess(const std::string& aHostname) {
  Called(fn::HostnameCanAccess);
  if (const auto* h = FindBy(Hostnames, aHostname, &HostnameStructRecord::Hostname)) return h->Allowed;
  return Hostnames.empty();
}

HostnameArray TFakeConsoleClient::GetHostnames() {
  Called(fn::HostnameGet, "GetHostnames");
  return ListOf<HostnameArray>(Hostnames);
}

std::string TFakeConsoleClient::AddIP(const IPAddressStructRecord& aDetails) {
  Called(fn::AddIP);
  if (aDetails.IPAddress.empty()) return "The IPAddress cannot be blank.";
  for (const IPAddressStructRecord& ip : IPAddresses) {
    // Addresses are compared as exact text, here and in the delete and the access check, so two
    // notations of one address count as different entries.
    if (ip.IPAddress == aDetails.IPAddress) return "Duplicate IP address: " + aDetails.IPAddress;
  }
  IPAddresses.push_back(aDetails);
  return {};
}

void TFakeConsoleClient::DeleteIP(const std::string& aIPAddress) {
  Called(fn::DeleteIP);
  std::erase_if(IPAddresses, [&](const IPAddressStructRecord& ip) { return ip.IPAddress == aIPAddress; });
}

bool TFakeConsoleClient::IPCanAccess(const std::string& aIPAddress) {
  Called(fn::IPCanAccess);
  for (const IPAddressStructRecord& ip : IPAddresses) {
    if (ip.IPAddress == aIPAddress) return ip.Allowed;
  }
  // As with host names, an empty list lets everyone in, while the first entry shuts out every
  // address that is not listed.
  return IPAddresses.empty();
}

IPAddressArray TFakeConsoleClient::GetIPAddresses() {
  Called(fn::IPGet, "GetIPAddresses");
  return ListOf<IPAddressArray>(IPAddresses);
}

// ---- status and history ----

std::string TFakeConsoleClient::AddStatus(EStatusLevels aLevel, const std::string& aMsg) {
  Called(fn::AddStatus);
  // The time is stamped here in UTC, to match the UTC window that GetStatus and DeleteStatus
  // compare it with.
  Status.push_back({NowUTC(), aMsg, aLevel});
  return {};
}

StatusArray TFakeConsoleClient::GetStatus(int64_t aLimit, int64_t aTimeOffset, ETimeLevel aTimeType,
                                          EStatusLevels aMinLevel, EStatusLevels aMaxLevel) {
  Called(fn::GetStatus);
  const TDateTime start = WindowStart(aTimeOffset, aTimeType);
  std::vector<StatusStructRecord> rows;
  for (const StatusStructRecord& s : Status) {
    // Both level bounds are inclusive and rest on the numeric order of EStatusLevels. When rows
    // are left out, the marker replaces the last row's message.
    if (s.StatusTime >= start && s.StatusLevel >= aMinLevel && s.StatusLevel <= aMaxLevel) rows.push_back(s);
  }
  return ListOf<StatusArray>(Newest(rows, aLimit, &StatusStructRecord::StatusTime, &StatusStructRecord::StatusMessage));
}

void TFakeConsoleClient::DeleteStatus(int64_t aTimeOffset, ETimeLevel aTimeType) {
  Called(fn::DeleteStatus);
  const TDateTime start = WindowStart(aTimeOffset, aTimeType);
  // Removes what lies before the window, so the rows GetStatus would list for the same offset
  // stay. An offset of 0 puts the start at now and clears all earlier rows.
  std::erase_if(Status, [&](const StatusStructRecord& s) { return s.StatusTime < start; });
}

std::string TFakeConsoleClient::AddHistory(const HistoryStructRecord& aDetails) {
  Called(fn::AddHistory);
  // Unlike a status row, the record keeps the times the caller gave it; a ThreadStartTime before
  // the window is stored but not listed.
  History.push_back(aDetails);
  return {};
}

HistoryArray TFakeConsoleClient::GetHistory(int64_t aLimit, int64_t aTimeOffset, ETimeLevel aTimeType,
                                            const std::string& aLoginUsername, const std::string& aProfileName) {
  Called(fn::GetHistory);
  const TDateTime start = WindowStart(aTimeOffset, aTimeType);
  std::vector<HistoryStructRecord> rows;
  for (const HistoryStructRecord& h : History) {
    // An empty login or profile name means no filter on it. DeleteHistory repeats this condition,
    // so the two must be changed together.
    if (h.ThreadStartTime >= start && (aLoginUsername.empty() || Same(h.LoginUsername, aLoginUsername)) &&
        (aProfileName.empty() || Same(h.ProfileName, aProfileName))) {
      rows.push_back(h);
    }
  }
  return ListOf<HistoryArray>(
      Newest(rows, aLimit, &HistoryStructRecord::ThreadStartTime, &HistoryStructRecord::ErrMsg));
}

void TFakeConsoleClient::DeleteHistory(int64_t aTimeOffset, ETimeLevel aTimeType, const std::string& aLoginUsername,
                                       const std::string& aProfileName) {
  Called(fn::DeleteHistory);
  const TDateTime start = WindowStart(aTimeOffset, aTimeType);
  // What the listing of the same filters shows.
  std::erase_if(History, [&](const HistoryStructRecord& h) {
    return h.ThreadStartTime >= start && (aLoginUsername.empty() || Same(h.LoginUsername, aLoginUsername)) &&
           (aProfileName.empty() || Same(h.ProfileName, aProfileName));
  });
}

UserArray TFakeConsoleClient::GetUsernames() {
  Called(fn::GetUserNames, "GetUsernames");
  // The names come from History, not from Users: a user who never ran anything is missing, and a
  // deleted one stays as long as his rows do. Only Username is set in the records.
  return HistoryNames<UserArray>(History, &HistoryStructRecord::LoginUsername, &UserStructRecord::Username);
}

ProfileArray TFakeConsoleClient::GetProfileNames() {
  Called(fn::GetProfileNames);
  return HistoryNames<ProfileArray>(History, &HistoryStructRecord::ProfileName, &ProfileStructRecord::ProfileName);
}

// ---- remote agents ----

UniqueLYNXArray TFakeConsoleClient::GetUniqueLYNX() {
  Called(fn::GetUniqueLYNX);
  return ListOf<UniqueLYNXArray>(Agents);
}

bool TFakeConsoleClient::DeleteUniqueLYNX(const std::string& aUniqueID) {
  Called(fn::DeleteUniqueLYNX);
  // The answer is true even when no agent has this ID.
  std::erase_if(Agents, [&](const UniqueLYNXStructRecord& a) { return Same(a.UniqueID, aUniqueID); });
  return true;
}

std::string TFakeConsoleClient::EditUniqueLYNX(const std::string& aUniqueID, const std::string& aUserDescr) {
  Called(fn::EditUniqueLYNX);
  UniqueLYNXStructRecord* agent = FindAgent(aUniqueID);
  if (!agent) return "User description cannot be updated because UniqueID does not exist: " + aUniqueID;
  agent->UserDescription = aUserDescr;
  return {};
}

NewLYNXVersionRecord TFakeConsoleClient::CheckForNewLYNXVersion() {
  Called(fn::CheckForNewLYNXVersion);
  return NewLYNXVersion;
}

void TFakeConsoleClient::DownloadNewVersionOrIgnore(const std::string& aIgnoreVersion) {
  Called(fn::DownloadIgnoreNewLYNXVersion, "DownloadNewVersionOrIgnore");
  // Nothing is downloaded; the version is kept for the test to check.
  IgnoredLYNXVersion = aIgnoreVersion;
}

// ---- users, groups, security profiles ----

namespace {

// A security profile as the service keeps it: "All access" stands for every right, and
// the single rights are not kept beside it.
SecurityStructRecord StoredRights(const SecurityStructRecord& aProfile) {
  // A profile with AllAccess false is kept as sent. With it true, only the name and description
  // survive, so a single right set beside it reads as its default in the next listing.
  if (!aProfile.AllAccess) return aProfile;
  SecurityStructRecord all;
  all.ProfileName = aProfile.ProfileName;
  all.Description = aProfile.Description;
  all.AllAccess = true;
  return all;
}

}  // namespace

std::string TFakeConsoleClient::AddGroup(const GroupStructRecord& aDetails) {
  Called(fn::AddGroup);
  if (aDetails.Name.empty()) return "Group name cannot be blank.";
  if (FindGroup(aDetails.Name)) return "Duplicate groupname: " + aDetails.Name;
  Groups.push_back(aDetails);
  return {};
}

std::string TFakeConsoleClient::ModifyGroup(const GroupStructRecord& aDetails) {
  Called(fn::ModifyGroup);
  GroupStructRecord* group = FindGroup(aDetails.Name);
  if (!group) return "Group cannot be updated because it does not exist: " + aDetails.Name;
  // The name is the key and is not changed, so the links that refer to the group by name stay
  // valid.
  group->Description = aDetails.Description;
  return {};
}

bool TFakeConsoleClient::DeleteGroup(const std::string& aGroupname) {
  Called(fn::DeleteGroup);
  // Links hold names, not references, so any left behind would attach themselves to a later group
  // of the same name.
  Unlink(UserGroups, {}, aGroupname);
  Unlink(ProfileGroups, {}, aGroupname);
  std::erase_if(Groups, [&](const GroupStructRecord& g) { return Same(g.Name, aGroupname); });
  return true;
}

GroupArray TFakeConsoleClient::GetGroups() {
  Called(fn::GetGroups);
  return ListOf<GroupArray>(Groups);
}

std::string TFakeConsoleClient::AddSecurityProfile(const SecurityStructRecord& aDetails) {
  Called(fn::AddSecurityProfile);
  if (aDetails.ProfileName.empty()) return "Profile name cannot be blank.";
  if (FindSecurityProfile(aDetails.ProfileName)) return "Duplicate security profile: " + aDetails.ProfileName;
  SecurityProfiles.push_back(StoredRights(aDetails));
  return {};
}

std::string TFakeConsoleClient::ModifySecurityProfile(const SecurityStructRecord& aDetails) {
  Called(fn::ModifySecurityProfile);
  SecurityStructRecord* profile = FindSecurityProfile(aDetails.ProfileName);
  if (!profile) return "Security profile cannot be updated because it does not exist: " + aDetails.ProfileName;
  // The assignment below overwrites the whole record, so the stored spelling is saved first and
  // put back after it. An edit sent as "ALLACCESS" leaves the profile named "AllAccess".
  const std::string name = profile->ProfileName;
  *profile = StoredRights(aDetails);
  profile->ProfileName = name;
  return {};
}

// A security profile that a user has stays: the users table refers to it.
bool TFakeConsoleClient::DeleteSecurityProfile(const std::string& aSecurityProfName) {
  Called(fn::DeleteSecurityProfile);
  for (const UserStructRecord& u : Users) {
    // One user is enough to refuse with false. A name that no user has and no profile bears still
    // answers true.
    if (Same(u.SecurityProfile, aSecurityProfName)) return false;
  }
  std::erase_if(SecurityProfiles,
                [&](const SecurityStructRecord& p) { return Same(p.ProfileName, aSecurityProfName); });
  return true;
}

SecurityArray TFakeConsoleClient::GetSecurityProfiles() {
  Called(fn::GetSecurityProfiles);
  return ListOf<SecurityArray>(SecurityProfiles);
}

namespace {

// The user as the users table keeps him: the hash of a clear password given, else the
// hash sent; never a clear password.
UserStructRecord Stored(const UserStructRecord& aUser) {
  UserStructRecord row = aUser;
  // A clear password wins over a hash sent with it. With neither, the row has an empty hash, which
  // Accepts matches with an empty password.
  if (!aUser.ClearPassword.empty()) row.MD5Password = PasswordHash(aUser.ClearPassword);
  row.ClearPassword.clear();
  return row;
}

}  // namespace

std::string TFakeConsoleClient::AddUser(const UserStructRecord& aDetails) {
  Called(fn::AddUser);
  if (aDetails.Username.empty()) return "User name cannot be blank.";
  // Both causes share one message, so a caller cannot tell a taken name from an unknown security
  // profile by the text alone.
  if (FindUser(aDetails.Username) || !FindSecurityProfile(aDetails.SecurityProfile)) {
    return fmt::format("Duplicate username ({}) or invalid security profile ({}): FOREIGN KEY constraint failed",
                       aDetails.Username, aDetails.SecurityProfile);
  }
  UserStructRecord row = Stored(aDetails);
  // A new user has never logged in, whatever the caller sent; Login fills these two fields.
  row.LastLogin = 0;
  row.LastAddress.clear();
  Users.push_back(row);
  return {};
}

std::string TFakeConsoleClient::ModifyUser(const UserStructRecord& aDetails) {
  Called(fn::ModifyUser);
  // The security profile is checked before the user, so when both are wrong the message is about
  // the profile.
  if (aDetails.SecurityProfile.empty()) return "Error: NOT NULL constraint failed: VLMUsers.SecurityProfile";
  if (!FindSecurityProfile(aDetails.SecurityProfile)) return "Error: FOREIGN KEY constraint failed";
  UserStructRecord* user = FindUser(aDetails.Username);
  if (!user) return "User cannot be updated because it does not exist: " + aDetails.Username;
  const UserStructRecord row = Stored(aDetails);
  // Only these four fields are taken over; the name and the last login data stay. The hash is
  // always replaced, so an edit meant to keep the password has to send the stored hash back.
  user->Description = row.Description;
  user->MD5Password = row.MD5Password;
  user->Roles = row.Roles;
  user->SecurityProfile = row.SecurityProfile;
  return {};
}

bool TFakeConsoleClient::DeleteUser(const std::string& aUsername) {
  Called(fn::DeleteUser);
  // The user's group links go with him, so that a new user of the same name does not inherit his
  // groups.
  Unlink(UserGroups, aUsername, {});
  std::erase_if(Users, [&](const UserStructRecord& u) { return Same(u.Username, aUsername); });
  return true;
}

UserArray TFakeConsoleClient::GetUsers() {
  Called(fn::GetUsers);
  return ListOf<UserArray>(Users);
}

std::string TFakeConsoleClient::AddUserToGroup(const std::string& aUsername, const std::string& aGroupname) {
  Called(fn::AddUserToGroup);
  // The lookups turn into existence flags for Link: a null pointer becomes false and gives the
  // foreign key refusal.
  return Link(UserGroups, FindUser(aUsername), FindGroup(aGroupname), aUsername, aGroupname, "user");
}

bool TFakeConsoleClient::DeleteUserFromGroup(const std::string& aUsername, const std::string& aGroupname) {
  Called(fn::DeleteUserFromGroup);
  Unlink(UserGroups, aUsername, aGroupname);
  return true;
}

StringsArray TFakeConsoleClient::UsersGroups(const std::string& aUsername) {
  Called(fn::UsersGroups);
  // True reads the links from the member's side, giving groups; GroupsUsers passes false to read
  // the same list from the group's side.
  return Linked(UserGroups, aUsername, true);
}

StringsArray TFakeConsoleClient::GroupsUsers(const std::string& aGroupname) {
  Called(fn::GroupsUsers);
  return Linked(UserGroups, aGroupname, false);
}

// ---- managed profiles ----

std::string TFakeConsoleClient::AddProfileToGroup(const std::string& aProfileName, const std::string& aGroupName) {
  Called(fn::AddProfileToGroup);
  return Link(ProfileGroups, FindProfile(aProfileName), FindGroup(aGroupName), aProfileName, aGroupName, "profile");
}

bool TFakeConsoleClient::DeleteProfileFromGroup(const std::string& aProfilename, const std::string& aGroupname) {
  Called(fn::DeleteProfileFromGroup);
  Unlink(ProfileGroups, aProfilename, aGroupname);
  return true;
}

StringsArray TFakeConsoleClient::ProfilesGroups(const std::string& aProfileName) {
  Called(fn::ProfilesGroups);
  return Linked(ProfileGroups, aProfileName, true);
}

StringsArray TFakeConsoleClient::GroupsProfiles(const std::string& aGroupname) {
  Called(fn::GroupsProfiles);
  return Linked(ProfileGroups, aGroupname, false);
}

bool TFakeConsoleClient::DeleteProfile(const std::string& aProfilename) {
  Called(fn::DeleteProfile);
  Unlink(ProfileGroups, aProfilename, {});
  // The files are keyed by the profile's stored spelling, so the record has to be looked up for
  // its name before it is erased below.
  if (const ProfileStructRecord* p = FindProfile(aProfilename)) ProfileFiles.erase(p->ProfileName);
  std::erase_if(Profiles, [&](const ProfileStructRecord& p) { return Same(p.ProfileName, aProfilename); });
  return true;
}

rpc::Bytes TFakeConsoleClient::DownloadProfile(const std::string& aProfileName, int32_t aPartNum, int64_t aPartSize) {
  Called(fn::DownloadProfile);
  const auto file = ProfileFiles.find(aProfileName);
  if (file == ProfileFiles.end()) throw std::runtime_error(ServiceError("Profile not found: " + aProfileName));
  // Parts count from 0. A file of 10 bytes read in parts of 4 gives 4, 4 and 2 bytes; part 3 would
  // start at 12 and comes back empty. The size check also covers a start exactly at the end.
  const size_t start = static_cast<size_t>(aPartNum) * static_cast<size_t>(aPartSize);
  return start >= file->second.size() ? rpc::Bytes() : file->second.substr(start, static_cast<size_t>(aPartSize));
}

ProfileArray TFakeConsoleClient::GetManagedProfiles() {
  Called(fn::GetManagedProfiles);
  return ListOf<ProfileArray>(Profiles);
}

std::string TFakeConsoleClient::GetProfileGUID(const std::string& aProfileName) {
  Called(fn::GetProfileGUID);
  const ProfileStructRecord* p = FindProfile(aProfileName);
  // An unknown profile gives an empty string, not an error.
  return p ? p->ProfileGUID : std::string();
}

int64_t TFakeConsoleClient::GetProfileSize(const std::string& aProfileName) {
  Called(fn::GetProfileSize);
  const ProfileStructRecord* p = FindProfile(aProfileName);
  const auto file = p ? ProfileFiles.find(p->ProfileName) : ProfileFiles.end();
  // -1 stands for an unknown profile as well as for one without a file; 0 means a file that is
  // there but empty.
  return file == ProfileFiles.end() ? -1 : static_cast<int64_t>(file->second.size());
}

std::string TFakeConsoleClient::MarkProfileForDeletion(const std::string& aProfilename, bool aDelete) {
  Called(fn::MarkProfileForDeletion);
  ProfileStructRecord* p = FindProfile(aProfilename);
  if (!p) return "Profile cannot be updated because it does not exist: " + aProfilename;
  // Only the flag is set: the profile and its file stay until DeleteProfile, and a new upload of
  // the same name clears the flag.
  p->DeleteProfile = aDelete;
  return {};
}

// Parts are collected from the first to the last; the profile is published (a new GUID,
// the same name replaced) with the last.
std::string TFakeConsoleClient::UploadProfile(ProfileStructRecord& aProfileDetails, const rpc::Bytes& aData,
                                              EUploadStatus aPartStatus) {
  Called(fn::UploadProfile);
  // An abort drops the upload in progress and succeeds even when there is none. Published profiles
  // are not touched.
  if (aPartStatus == EUSAbort) {
    FUploading = false;
    return {};
  }
  if (aPartStatus == EUSFirstPart || aPartStatus == EUSFirstAndOnlyPart) {
    if (aProfileDetails.ProfileName.empty()) return "Profile name cannot be blank.";
    // The details of the first part are the ones published; later parts add only data. A new first
    // part discards whatever an unfinished upload had collected.
    FUpload = aProfileDetails;
    FUploadData.clear();
    FUploading = true;
  } else if (!FUploading) {
    return fmt::format("The profile ({}) cannot be uploaded because the upload was not started correctly",
                       aProfileDetails.ProfileName);
  }
  FUploadData += aData;
  // Until the last part arrives, listings and downloads still show the previous version.
  if (aPartStatus == EUSFirstPart || aPartStatus == EUSPart) return {};
  FUploading = false;
  FUpload.ProfileGUID = NewGUID();
  FUpload.DeleteProfile = false;
  // A replacement keeps the spelling already stored, so that the file key and the record agree:
  // uploading "SALES" over "Sales" leaves one profile, "Sales", with the new data.
  if (ProfileStructRecord* existing = FindProfile(FUpload.ProfileName)) {
    ProfileFiles.erase(existing->ProfileName);
    FUpload.ProfileName = existing->ProfileName;
    *existing = FUpload;
  } else {
    Profiles.push_back(FUpload);
  }
  ProfileFiles[FUpload.ProfileName] = FUploadData;
  // The caller gets the published record back, with the new GUID and the name as stored.
  aProfileDetails = FUpload;
  return {};
}

StringsArray TFakeConsoleClient::UsersProfiles2(const std::string& aUsername) {
  Called(fn::UsersProfiles2);
  // Both variants share ProfilesOf, which does not go through Called, so each request is logged
  // once and under its own name.
  return ProfilesOf(aUsername);
}

StringsArray TFakeConsoleClient::UsersProfiles() {
  Called(fn::UsersProfiles);
  return ProfilesOf(LoginName);
}

// The profiles of the groups a user is in, each once.
StringsArray TFakeConsoleClient::ProfilesOf(const std::string& aUsername) const {
  StringsArray profiles;
  // Goes from the user to his groups and from each group to its profiles. If two groups both hold
  // "Sales", the second hit is skipped, also when it is spelled "sales"; the first spelling met is
  // the one returned.
  const StringsArray groups = Linked(UserGroups, aUsername, true);
  for (const std::string& group : groups.Items()) {
    const StringsArray members = Linked(ProfileGroups, group, false);
    for (const std::string& profile : members.Items()) {
      const auto& items = profiles.Items();
      if (std::none_of(items.begin(), items.end(), [&](const std::string& p) { return Same(p, profile); })) {
        profiles.Add(profile);
      }
    }
  }
  return profiles;
}

}  // namespace vlm::test
