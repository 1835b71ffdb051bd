#include "service/host/audit_trail.h"

#include "common/datetime.h"
#include "common/text.h"
#include "service/stores/audit_store.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <vector>

namespace vlm::host {

namespace {

namespace json = boost::json;

constexpr std::string_view kSuccess = "success";
constexpr std::string_view kFailed = "failed";

// Only the upload's last part or its abort changes the profile.
bool UploadPartBeforeTheLast(const rpc::Params& aParams) {
  const std::int32_t status = aParams.Int("PartStatus");
  return status == EUSFirstPart || status == EUSPart;
}

// The functions that change something, and the logins. Reading functions are not here.
const TAuditRow kAudited[] = {
    // logins (the remote agents' Verify is theirs)
    {"Login", "", true},
    {"LoginEx", "", true},
    {"Verify", "UniqueID", true},
    // users, groups, security profiles
    {"AddUser", "Details.Username"},
    {"ModifyUser", "NewDetails.Username"},
    {"DeleteUser", "Username"},
    {"AddGroup", "Details.Name"},
    {"ModifyGroup", "NewDetails.Name"},
    {"DeleteGroup", "GroupName"},
    {"AddUserToGroup", "Username, Groupname"},
    {"DeleteUserFromGroup", "Username, Groupname"},
    {"AddSecurityProfile", "Details.ProfileName"},
    {"ModifySecurityProfile", "NewDetails.ProfileName"},
    {"DeleteSecurityProfile", "ProfileName"},
    // managed profiles
    {"UploadProfile", "ProfileDetails.ProfileName, PartStatus", false, UploadPartBeforeTheLast},
    {"MarkProfileForDeletion", "ProfileName, MarkForDeletion"},
    {"DeleteProfile", "ProfileName"},
    {"AddProfileToGroup", "ProfileName, GroupName"},
    {"DeleteProfileFromGroup", "ProfileName, GroupName"},
    // access lists
    {"AddIP", "IPAddress.IPAddress, IPAddress.Allowed"},
    {"DeleteIP", "IPAddress"},
    {"AddHostname", "Hostname.Hostname, Hostname.Allowed"},
    {"DeleteHostname", "Hostname"},
    // history, status log, configuration, the service itself
    {"DeleteHistory", "TimeOffSet, TimeType, LoginUsername, Profilename"},
    {"AddStatus", "StatusLevel, StatusMessage"},
    {"DeleteStatus", "TimeOffSet, TimeType"},
    {"SetConfig", "NewConfig"},
    {"RestartService", ""},
    {"Backup", ""},
    // remote agents and their installer
    {"EditUniqueLYNX", "UniqueID, UserDescription"},
    {"DeleteUniqueLYNX", "UniqueID"},
    {"DownloadIgnoreNewLYNXVersion", "IgnoreNewLYNXVersion"},
};

// A scalar JSON value as text; anything else (and nothing) as the empty text.
std::string ScalarText(const json::value* aValue) {
  if (aValue == nullptr) return {};
  if (aValue->is_string()) return std::string(aValue->get_string());
  if (aValue->is_bool() || aValue->is_number()) return json::serialize(*aValue);
  return {};
}

// The "Item" object of a JSON text, or nullptr (also for a text that is no JSON).
const json::object* ItemOf(const json::value& aRoot) {
  const json::object* root = aRoot.if_object();
  const json::value* item = root ? root->if_contains("Item") : nullptr;
  return item ? item->if_object() : nullptr;
}

json::value ParseQuietly(std::string_view aText) {
  if (aText.empty() || aText.front() != '{') return nullptr;
  boost::system::error_code ec;
  json::value value = json::parse(aText, ec);
  return ec ? json::value(nullptr) : value;
}

// The value of one part of a row's argument list.
std::string ArgumentValue(std::string_view aPath, const rpc::Params& aParams) {
  const auto dot = aPath.find('.');
  if (dot == std::string_view::npos) return aParams.Text(aPath);
  // Only the named member of the record: the rest may hold a password.
  const json::value root = ParseQuietly(aParams.Text(aPath.substr(0, dot)));
  const json::object* item = ItemOf(root);
  return item ? ScalarText(item->if_contains(aPath.substr(dot + 1))) : std::string();
}

}  // namespace

std::span<const TAuditRow> AuditedFunctions() { return kAudited; }

const TAuditRow* AuditRowOf(std::string_view aFunction) {
  const auto* row = std::find_if(std::begin(kAudited), std::end(kAudited),
                                 [&](const TAuditRow& r) { return r.function == aFunction; });
  return row == std::end(kAudited) ? nullptr : row;
}

std::string AuditArgument(const TAuditRow& aRow, const rpc::Params& aParams) {
  std::vector<std::string_view> paths;
  for (std::string_view rest = aRow.arguments; !Trim(rest).empty();) {
    const auto comma = rest.find(',');
    paths.push_back(Trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  std::string text;
  if (paths.size() == 1) {
    text = ArgumentValue(paths.front(), aParams);
  } else {
    for (std::string_view path : paths) {
      if (!text.empty()) text += ", ";
      const auto dot = path.find('.');
      text += dot == std::string_view::npos ? path : path.substr(dot + 1);
      text += '=';
      text += ArgumentValue(path, aParams);
    }
  }
  return CutOutsideText(text);
}

std::string AuditOutcome(const rpc::Value& aAnswer) {
  switch (aAnswer.kind()) {
    case rpc::Kind::Boolean:
      return std::string(aAnswer.Boolean() ? kSuccess : kFailed);
    case rpc::Kind::Text:
      break;
    default:
      return std::string(kSuccess);
  }
  const std::string& text = aAnswer.Text();
  if (text.empty()) return std::string(kSuccess);
  const json::value root = ParseQuietly(text);
  if (root.is_null()) return CutOutsideText(text);
  const json::object* item = ItemOf(root);
  if (item == nullptr) return std::string(kSuccess);
  if (const json::value* success = item->if_contains("Success"); success && success->is_bool())
    return std::string(success->get_bool() ? kSuccess : kFailed);
  const std::string result = ScalarText(item->if_contains("Result"));
  return result.empty() ? std::string(kSuccess) : CutOutsideText(result);
}

TAuditedCall::TAuditedCall(const svc::CallContext& aCall) : FCall(aCall), FRow(AuditRowOf(aCall.method)) {
  if (FRow == nullptr) return;
  FUser = FRow->login     ? CutOutsideText(aCall.params.Text("Username"))
          : aCall.session ? aCall.session->Value(svc::kSessionUsername)
                          : std::string();
}

bool TAuditedCall::Wanted() const { return FRow != nullptr && (FRow->login || !FUser.empty()); }

rpc::Value TAuditedCall::Answered(rpc::Value aAnswer) {
  if (!Wanted()) return aAnswer;
  std::string outcome = AuditOutcome(aAnswer);
  if (!(outcome == kSuccess && FRow->skipSuccess && FRow->skipSuccess(FCall.params))) Record(std::move(outcome));
  return aAnswer;
}

void TAuditedCall::Failed(std::string_view aError) {
  if (Wanted()) Record(CutOutsideText(aError.empty() ? kFailed : aError));
}

void TAuditedCall::Record(std::string aOutcome) {
  AuditStructRecord entry;
  entry.AuditTime = NowUTC();
  entry.Username = FUser;
  entry.IPAddress = FCall.peerAddress;
  entry.FunctionName = std::string(FRow->function);
  entry.Argument = AuditArgument(*FRow, FCall.params);
  entry.Outcome = std::move(aOutcome);
  TDBAudit2::Add(std::move(entry));
}

}  // namespace vlm::host
