/*
 * Decides which remote calls leave an audit entry and builds that entry's text. A fixed table
 * names the functions and the parameters worth showing. TAuditedCall finds its row and the user
 * when it is created, before the handler runs; later Answered reads the outcome from the answer,
 * or Failed takes the error text, and both end in Record, which stores the entry. Values inside
 * JSON parameters and answers are looked up under "Item", and damaged JSON never raises an error
 * here.
 */
#include "service/host/audit_trail.h"

#include "common/datetime.h"
#include "common/text.h"
#include "model/wire_contract.h"
#include "service/stores/audit_store.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <vector>

namespace vlm::host {

namespace {

namespace json = boost::json;
namespace fn = wire::fn;
namespace P = wire::param;

constexpr std::string_view kSuccess = "success";
constexpr std::string_view kFailed = "failed";

// Only the upload's last part or its abort changes the profile.
bool UploadPartBeforeTheLast(const rpc::Params& aParams) {
  // Answered asks this only after a success, so a first or middle part that fails is still
  // recorded.
  const std::int32_t status = aParams.Int(P::PartStatus.name);
  return status == EUSFirstPart || status == EUSPart;
}

// The functions that change something, and the logins. Reading functions are not here.
const TAuditRow kAudited[] = {
    // logins (the remote agents' Verify is theirs)
    {fn::Login.name, {}, true},
    {fn::LoginEx.name, {}, true},
    {fn::Verify.name, {{P::UniqueID}}, true},
    // users, groups, security profiles
    {fn::AddUser.name, {{P::Details, "Username"}}},
    {fn::ModifyUser.name, {{P::NewDetails, "Username"}}},
    {fn::DeleteUser.name, {{P::Username}}},
    {fn::AddGroup.name, {{P::Details, "Name"}}},
    {fn::ModifyGroup.name, {{P::NewDetails, "Name"}}},
    {fn::DeleteGroup.name, {{P::GroupName}}},
    {fn::AddUserToGroup.name, {{P::Username}, {P::Groupname}}},
    {fn::DeleteUserFromGroup.name, {{P::Username}, {P::Groupname}}},
    {fn::AddSecurityProfile.name, {{P::Details, "ProfileName"}}},
    {fn::ModifySecurityProfile.name, {{P::NewDetails, "ProfileName"}}},
    {fn::DeleteSecurityProfile.name, {{P::ProfileName}}},
    // managed profiles
    {fn::UploadProfile.name, {{P::ProfileDetails, "ProfileName"}, {P::PartStatus}}, false, UploadPartBeforeTheLast},
    {fn::MarkProfileForDeletion.name, {{P::ProfileName}, {P::MarkForDeletion}}},
    {fn::DeleteProfile.name, {{P::ProfileName}}},
    {fn::AddProfileToGroup.name, {{P::ProfileName}, {P::GroupName}}},
    {fn::DeleteProfileFromGroup.name, {{P::ProfileName}, {P::GroupName}}},
    // access lists
    {fn::AddIP.name, {{P::IPAddress, "IPAddress"}, {P::IPAddress, "Allowed"}}},
    {fn::DeleteIP.name, {{P::IPAddress}}},
    {fn::AddHostname.name, {{P::Hostname, "Hostname"}, {P::Hostname, "Allowed"}}},
    {fn::DeleteHostname.name, {{P::Hostname}}},
    // history, status log, configuration, the service itself
    {fn::DeleteHistory.name, {{P::TimeOffSet}, {P::TimeType}, {P::LoginUsername}, {P::Profilename}}},
    {fn::AddStatus.name, {{P::StatusLevel}, {P::StatusMessage}}},
    {fn::DeleteStatus.name, {{P::TimeOffSet}, {P::TimeType}}},
    {fn::SetConfig.name, {{P::NewConfig}}},
    {fn::RestartService.name, {}},
    {fn::Backup.name, {}},
    // remote agents and their installer
    {fn::EditUniqueLYNX.name, {{P::UniqueID}, {P::UserDescription}}},
    {fn::DeleteUniqueLYNX.name, {{P::UniqueID}}},
    {fn::DownloadIgnoreNewLYNXVersion.name, {{P::IgnoreNewLYNXVersion}}},
};

// A scalar JSON value as text; anything else (and nothing) as the empty text.
std::string ScalarText(const json::value* aValue) {
  if (aValue == nullptr) return {};
  if (aValue->is_string()) return std::string(aValue->get_string());
  // Serializing gives the plain JSON spelling, such as true or 7. Strings are returned above
  // instead, because serializing them would add quotes.
  if (aValue->is_bool() || aValue->is_number()) return json::serialize(*aValue);
  return {};
}

// The "Item" object of a JSON text, or nullptr (also for a text that is no JSON).
const json::object* ItemOf(const json::value& aRoot) {
  // The result points into aRoot, so the caller must keep the parsed value alive while it uses the
  // object.
  const json::object* root = aRoot.if_object();
  const json::value* item = root ? root->if_contains("Item") : nullptr;
  return item ? item->if_object() : nullptr;
}

json::value ParseQuietly(std::string_view aText) {
  // Only a text whose first character is "{" counts as JSON. Null therefore stands for plain text,
  // an empty text and broken JSON alike, and AuditOutcome relies on this to tell an error message
  // from a record.
  if (aText.empty() || aText.front() != '{') return nullptr;
  boost::system::error_code ec;
  json::value value = json::parse(aText, ec);
  return ec ? json::value(nullptr) : value;
}

// The value of one part of a row's argument list.
std::string ArgumentValue(const TAuditArgument& aArgument, const rpc::Params& aParams) {
  if (aArgument.member.empty()) return aParams.Text(aArgument.param.name);
  // Only the named member of the record: the rest may hold a password.
  const json::value root = ParseQuietly(aParams.Text(aArgument.param.name));
  const json::object* item = ItemOf(root);
  return item ? ScalarText(item->if_contains(aArgument.member)) : std::string();
}

}  // namespace

std::span<const TAuditRow> AuditedFunctions() { return kAudited; }

// The row lives in a static table, so the pointer stays valid for the whole run and TAuditedCall
// can keep it.
const TAuditRow* AuditRowOf(std::string_view aFunction) {
  const auto* row = std::find_if(std::begin(kAudited), std::end(kAudited),
                                 [&](const TAuditRow& r) { return r.function == aFunction; });
  return row == std::end(kAudited) ? nullptr : row;
}

std::string AuditArgument(const TAuditRow& aRow, const rpc::Params& aParams) {
  const auto arguments = aRow.Arguments();
  std::string text;
  // A single value stands alone, so DeleteHostname gives "web1", while AddHostname gives
  // "Hostname=web1, Allowed=false". A row without arguments takes the other branch and leaves the
  // text empty.
  if (arguments.size() == 1) {
    text = ArgumentValue(arguments.front(), aParams);
  } else {
    for (const TAuditArgument& argument : arguments) {
      if (!text.empty()) text += ", ";
      text += argument.Name();
      text += '=';
      text += ArgumentValue(argument, aParams);
    }
  }
  // The cut comes after joining, so it applies to the whole argument and not to each value.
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
  // A text that is not a JSON object is taken as the error message itself.
  if (root.is_null()) return CutOutsideText(text);
  const json::object* item = ItemOf(root);
  if (item == nullptr) return std::string(kSuccess);
  // A boolean Success decides before Result is read: an item with Success false and Result
  // "locked" gives "failed", while one with Result "locked" alone gives "locked".
  if (const json::value* success = item->if_contains("Success"); success && success->is_bool())
    return std::string(success->get_bool() ? kSuccess : kFailed);
  const std::string result = ScalarText(item->if_contains("Result"));
  return result.empty() ? std::string(kSuccess) : CutOutsideText(result);
}

// Only a reference to the call is kept, so the call context must outlive this object. A login has
// no session user yet, so the name comes from the parameter and is cut as outside text.
TAuditedCall::TAuditedCall(const svc::CallContext& aCall) : FCall(aCall), FRow(AuditRowOf(aCall.method)) {
  if (FRow == nullptr) return;
  FUser = FRow->login     ? CutOutsideText(aCall.Arg(P::Username))
          : aCall.session ? aCall.session->Value(svc::kSessionUsername)
                          : std::string();
}

// A login counts even with an empty user name; other functions need a session user.
bool TAuditedCall::Wanted() const { return FRow != nullptr && (FRow->login || !FUser.empty()); }

rpc::Value TAuditedCall::Answered(rpc::Value aAnswer) {
  if (!Wanted()) return aAnswer;
  std::string outcome = AuditOutcome(aAnswer);
  // The row's test runs only for a success, so errors in skipped upload parts still leave an
  // entry.
  if (!(outcome == kSuccess && FRow->skipSuccess && FRow->skipSuccess(FCall.params))) Record(std::move(outcome));
  return aAnswer;
}

void TAuditedCall::Failed(std::string_view aError) {
  // An empty error text is stored as "failed", so that the entry does not have an empty outcome.
  if (Wanted()) Record(CutOutsideText(aError.empty() ? kFailed : aError));
}

// Call this only after Wanted has returned true, since FRow is used without a check. The time
// stored is when the call ended, and the argument is read from the parameters only now, so they
// must still be intact.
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
