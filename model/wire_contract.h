// The remote functions the service offers, declared once: each function's name, the
// parameters it reads (name and wire type), the kind of value it answers and who may
// call it. The service registers its handlers from these entries, the console calls
// them through the same entries, and the tests and the documentation check walk the
// list. Names are matched exactly as written here (case-sensitively); several spellings
// of one idea ("GroupName" and "Groupname") are separate parameters because the
// functions read them that way.
//
// A handler reads a parameter through its typed entry (CallContext::Arg), so the type
// declared here is the type read; the console writes one through the same entry
// (param::Username(value)), so it cannot send another type by mistake.
#pragma once

#include "model/rpc_value.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace vlm::wire {

// Who may call a function.
enum class Access {
  LoggedIn,   // any logged-in user
  NoLogin,    // callable without a login
  AdminOnly,  // reserved to users whose Roles are exactly "admin"
};

// How a parameter travels and how the function reads it.
enum class ParamType {
  Text,      // string
  Integer,   // number, read as 32 bits (0 when it does not fit)
  LargeInt,  // number, read as 64 bits
  Boolean,   // true / false
  Bytes,     // {"$bytes": "<base64>"}
  Instant,   // epoch milliseconds (number) or an ISO 8601 text; read as text
};

// What a function answers.
enum class ResultKind {
  Nothing,   // null
  Text,      // a plain string
  JsonText,  // a string holding the JSON of a record or list ({"Item":...} / {"FItems":[...]})
  Boolean,
  LargeInt,
  Bytes,
  Record,  // a record value
};

// The value kind a result travels as.
constexpr rpc::Kind WireKind(ResultKind aKind) {
  switch (aKind) {
    case ResultKind::Nothing:
      return rpc::Kind::Null;
    case ResultKind::Boolean:
      return rpc::Kind::Boolean;
    case ResultKind::LargeInt:
      return rpc::Kind::Integer;
    case ResultKind::Bytes:
      return rpc::Kind::Bytes;
    case ResultKind::Record:
      return rpc::Kind::Record;
    case ResultKind::Text:
    case ResultKind::JsonText:
      break;
  }
  return rpc::Kind::Text;
}

std::string_view AccessName(Access aAccess);
std::string_view ParamTypeName(ParamType aType);
std::string_view ResultKindName(ResultKind aKind);

// One parameter of one or more functions.
struct Param {
  std::string_view name;
  ParamType type;
  constexpr bool operator==(const Param&) const = default;
};

// A parameter with its type in the type system: it reads and writes only values of
// that type.
template <ParamType T>
struct TypedParam {
  std::string_view name;

  constexpr operator Param() const { return {name, T}; }

  // The parameter as a caller sends it.
  auto operator()(std::string aValue) const requires(T == ParamType::Text || T == ParamType::Instant) {
    return rpc::Record::value_type(name, std::move(aValue));
  }
  auto operator()(std::int32_t aValue) const requires(T == ParamType::Integer) {
    return rpc::Record::value_type(name, aValue);
  }
  auto operator()(std::int64_t aValue) const requires(T == ParamType::LargeInt || T == ParamType::Instant) {
    return rpc::Record::value_type(name, aValue);
  }
  auto operator()(bool aValue) const requires(T == ParamType::Boolean) { return rpc::Record::value_type(name, aValue); }
  auto operator()(rpc::Bytes aValue) const requires(T == ParamType::Bytes) {
    return rpc::Record::value_type(name, rpc::Value::FromBytes(std::move(aValue)));
  }
};

// A function as the tables and checks see it.
struct Function {
  std::string_view name;
  Access access;
  ResultKind result;
  std::span<const Param> params;
};

// A function with its parameter list in place; converts to Function.
template <std::size_t N>
struct FunctionEntry {
  std::string_view name;
  Access access;
  ResultKind result;
  std::array<Param, N> params;

  constexpr operator Function() const { return {name, access, result, params}; }
};

template <ParamType... T>
consteval FunctionEntry<sizeof...(T)> Declare(std::string_view aName, Access aAccess, ResultKind aResult,
                                              TypedParam<T>... aParams) {
  return {aName, aAccess, aResult, {Param(aParams)...}};
}

// ---- the parameters ----

namespace param {

using TextParam = TypedParam<ParamType::Text>;
using IntegerParam = TypedParam<ParamType::Integer>;
using LargeIntParam = TypedParam<ParamType::LargeInt>;
using BooleanParam = TypedParam<ParamType::Boolean>;
using BytesParam = TypedParam<ParamType::Bytes>;
using InstantParam = TypedParam<ParamType::Instant>;

inline constexpr TextParam Username{"Username"};
inline constexpr TextParam Password{"Password"};
inline constexpr TextParam Details{"Details"};        // the JSON of a record
inline constexpr TextParam NewDetails{"NewDetails"};  // the JSON of a record
inline constexpr TextParam GroupName{"GroupName"};
inline constexpr TextParam Groupname{"Groupname"};
inline constexpr TextParam ProfileName{"ProfileName"};
inline constexpr TextParam Profilename{"Profilename"};
inline constexpr TextParam ProfileDetails{"ProfileDetails"};  // the JSON of a ProfileStruct
inline constexpr IntegerParam PartNum{"PartNum"};
inline constexpr LargeIntParam PartSize{"PartSize"};
inline constexpr BytesParam Data{"Data"};
inline constexpr IntegerParam PartStatus{"PartStatus"};
inline constexpr BooleanParam MarkForDeletion{"MarkForDeletion"};
inline constexpr BooleanParam Runtime{"Runtime"};
inline constexpr TextParam NewConfig{"NewConfig"};  // the JSON of a ConfigStruct
inline constexpr InstantParam FromDate{"FromDate"};
inline constexpr InstantParam ToDate{"ToDate"};
inline constexpr TextParam User{"User"};
inline constexpr LargeIntParam MaxRecords{"MaxRecords"};
inline constexpr TextParam Hostname{"Hostname"};    // a name, or the JSON of a HostnameStruct
inline constexpr TextParam IPAddress{"IPAddress"};  // an address, or the JSON of an IPAddressStruct
inline constexpr IntegerParam StatusLevel{"StatusLevel"};
inline constexpr TextParam StatusMessage{"StatusMessage"};
inline constexpr LargeIntParam Limit{"Limit"};
inline constexpr LargeIntParam TimeOffSet{"TimeOffSet"};
inline constexpr IntegerParam TimeType{"TimeType"};
inline constexpr IntegerParam MinLevel{"MinLevel"};
inline constexpr IntegerParam MaxLevel{"MaxLevel"};
inline constexpr TextParam LoginUsername{"LoginUsername"};
inline constexpr TextParam UniqueID{"UniqueID"};
inline constexpr TextParam Description{"Description"};
inline constexpr TextParam UserDescription{"UserDescription"};
inline constexpr TextParam IgnoreNewLYNXVersion{"IgnoreNewLYNXVersion"};

}  // namespace param

// ---- the functions ----

namespace fn {

namespace P = param;
using enum Access;
using enum ResultKind;

// login, logout, version
inline constexpr auto Login = Declare("Login", NoLogin, JsonText, P::Username, P::Password);
inline constexpr auto LoginEx = Declare("LoginEx", NoLogin, JsonText, P::Username, P::Password);
inline constexpr auto Logout = Declare("Logout", NoLogin, Boolean);
inline constexpr auto Version = Declare("Version", NoLogin, JsonText);

// sessions
inline constexpr auto MySessionID = Declare("MySessionID", LoggedIn, Text);
inline constexpr auto GetSessions = Declare("GetSessions", AdminOnly, JsonText);

// users
inline constexpr auto AddUser = Declare("AddUser", AdminOnly, Text, P::Details);
inline constexpr auto DeleteUser = Declare("DeleteUser", AdminOnly, Boolean, P::Username);
inline constexpr auto GetUsers = Declare("GetUsers", AdminOnly, JsonText);
inline constexpr auto ModifyUser = Declare("ModifyUser", AdminOnly, Text, P::NewDetails);

// groups and their users
inline constexpr auto AddGroup = Declare("AddGroup", AdminOnly, Text, P::Details);
inline constexpr auto DeleteGroup = Declare("DeleteGroup", AdminOnly, Boolean, P::GroupName);
inline constexpr auto ModifyGroup = Declare("ModifyGroup", AdminOnly, Text, P::NewDetails);
inline constexpr auto GetGroups = Declare("GetGroups", AdminOnly, JsonText);
inline constexpr auto AddUserToGroup = Declare("AddUserToGroup", AdminOnly, Text, P::Username, P::Groupname);
inline constexpr auto DeleteUserFromGroup =
    Declare("DeleteUserFromGroup", AdminOnly, Boolean, P::Username, P::Groupname);
inline constexpr auto UsersGroups = Declare("UsersGroups", AdminOnly, JsonText, P::Username);
inline constexpr auto GroupsUsers = Declare("GroupsUsers", AdminOnly, JsonText, P::Groupname);

// profiles and groups
inline constexpr auto AddProfileToGroup = Declare("AddProfileToGroup", AdminOnly, Text, P::ProfileName, P::GroupName);
inline constexpr auto DeleteProfileFromGroup =
    Declare("DeleteProfileFromGroup", AdminOnly, Boolean, P::ProfileName, P::GroupName);
inline constexpr auto ProfilesGroups = Declare("ProfilesGroups", AdminOnly, JsonText, P::ProfileName);
inline constexpr auto GroupsProfiles = Declare("GroupsProfiles", AdminOnly, JsonText, P::Groupname);

// security profiles
inline constexpr auto AddSecurityProfile = Declare("AddSecurityProfile", AdminOnly, Text, P::Details);
inline constexpr auto DeleteSecurityProfile = Declare("DeleteSecurityProfile", AdminOnly, Boolean, P::ProfileName);
inline constexpr auto ModifySecurityProfile = Declare("ModifySecurityProfile", AdminOnly, Text, P::NewDetails);
inline constexpr auto GetSecurityProfiles = Declare("GetSecurityProfiles", AdminOnly, JsonText);

// managed profiles
inline constexpr auto GetManagedProfiles = Declare("GetManagedProfiles", LoggedIn, JsonText);
inline constexpr auto DownloadProfile =
    Declare("DownloadProfile", LoggedIn, Bytes, P::ProfileName, P::PartNum, P::PartSize);
inline constexpr auto UploadProfile =
    Declare("UploadProfile", AdminOnly, JsonText, P::ProfileDetails, P::Data, P::PartStatus);
inline constexpr auto GetProfileSize = Declare("GetProfileSize", LoggedIn, LargeInt, P::ProfileName);
inline constexpr auto GetProfileGUID = Declare("GetProfileGUID", LoggedIn, Text, P::ProfileName);
inline constexpr auto MarkProfileForDeletion =
    Declare("MarkProfileForDeletion", AdminOnly, Text, P::ProfileName, P::MarkForDeletion);
inline constexpr auto DeleteProfile = Declare("DeleteProfile", AdminOnly, Boolean, P::ProfileName);
inline constexpr auto UsersProfiles = Declare("UsersProfiles", LoggedIn, JsonText);
inline constexpr auto UsersProfiles2 = Declare("UsersProfiles2", AdminOnly, JsonText, P::Username);
inline constexpr auto Backup = Declare("Backup", AdminOnly, Boolean);

// run history
inline constexpr auto AddHistory = Declare("AddHistory", LoggedIn, Text, P::Details);
inline constexpr auto DeleteHistory =
    Declare("DeleteHistory", AdminOnly, Nothing, P::TimeOffSet, P::TimeType, P::LoginUsername, P::Profilename);
inline constexpr auto GetHistory =
    Declare("GetHistory", AdminOnly, JsonText, P::Limit, P::TimeOffSet, P::TimeType, P::LoginUsername, P::Profilename);
inline constexpr auto GetUserNames = Declare("GetUserNames", LoggedIn, JsonText);
inline constexpr auto GetProfileNames = Declare("GetProfileNames", LoggedIn, JsonText);
inline constexpr auto GetFleetHealth = Declare("GetFleetHealth", AdminOnly, JsonText, P::MaxRecords);

// status log
inline constexpr auto AddStatus = Declare("AddStatus", AdminOnly, Text, P::StatusLevel, P::StatusMessage);
inline constexpr auto DeleteStatus = Declare("DeleteStatus", AdminOnly, Nothing, P::TimeOffSet, P::TimeType);
inline constexpr auto GetStatus =
    Declare("GetStatus", AdminOnly, JsonText, P::Limit, P::TimeOffSet, P::TimeType, P::MinLevel, P::MaxLevel);

// configuration
inline constexpr auto GetConfig = Declare("GetConfig", LoggedIn, JsonText, P::Runtime);
inline constexpr auto SetConfig = Declare("SetConfig", AdminOnly, Boolean, P::NewConfig);
inline constexpr auto RestartService = Declare("RestartService", AdminOnly, Text);

// access lists
inline constexpr auto AddIP = Declare("AddIP", AdminOnly, Text, P::IPAddress);
inline constexpr auto DeleteIP = Declare("DeleteIP", AdminOnly, Nothing, P::IPAddress);
inline constexpr auto IPCanAccess = Declare("IPCanAccess", AdminOnly, Boolean, P::IPAddress);
inline constexpr auto IPGet = Declare("IPGet", AdminOnly, JsonText);
inline constexpr auto AddHostname = Declare("AddHostname", AdminOnly, Text, P::Hostname);
inline constexpr auto DeleteHostname = Declare("DeleteHostname", AdminOnly, Nothing, P::Hostname);
inline constexpr auto HostnameCanAccess = Declare("HostnameCanAccess", AdminOnly, Boolean, P::Hostname);
inline constexpr auto HostnameGet = Declare("HostnameGet", AdminOnly, JsonText);

// audit trail
inline constexpr auto GetAudit =
    Declare("GetAudit", AdminOnly, JsonText, P::FromDate, P::ToDate, P::User, P::MaxRecords);

// remote agents and their installer
inline constexpr auto Verify =
    Declare("Verify", NoLogin, JsonText, P::Username, P::Password, P::UniqueID, P::Description);
inline constexpr auto UploadLYNXInstaller = Declare("UploadLYNXInstaller", NoLogin, Record, P::PartNum, P::PartSize);
inline constexpr auto CheckLYNXVersion = Declare("CheckLYNXVersion", NoLogin, JsonText);
inline constexpr auto GetUniqueLYNX = Declare("GetUniqueLYNX", AdminOnly, JsonText);
inline constexpr auto DeleteUniqueLYNX = Declare("DeleteUniqueLYNX", AdminOnly, Boolean, P::UniqueID);
inline constexpr auto EditUniqueLYNX = Declare("EditUniqueLYNX", AdminOnly, Text, P::UniqueID, P::UserDescription);
inline constexpr auto CheckForNewLYNXVersion = Declare("CheckForNewLYNXVersion", AdminOnly, JsonText);
inline constexpr auto DownloadIgnoreNewLYNXVersion =
    Declare("DownloadIgnoreNewLYNXVersion", AdminOnly, Nothing, P::IgnoreNewLYNXVersion);

}  // namespace fn

// Every function the service offers, in the order of the sections above.
inline constexpr auto kFunctions = std::to_array<Function>({
    fn::Login,
    fn::LoginEx,
    fn::Logout,
    fn::Version,
    fn::MySessionID,
    fn::GetSessions,
    fn::AddUser,
    fn::DeleteUser,
    fn::GetUsers,
    fn::ModifyUser,
    fn::AddGroup,
    fn::DeleteGroup,
    fn::ModifyGroup,
    fn::GetGroups,
    fn::AddUserToGroup,
    fn::DeleteUserFromGroup,
    fn::UsersGroups,
    fn::GroupsUsers,
    fn::AddProfileToGroup,
    fn::DeleteProfileFromGroup,
    fn::ProfilesGroups,
    fn::GroupsProfiles,
    fn::AddSecurityProfile,
    fn::DeleteSecurityProfile,
    fn::ModifySecurityProfile,
    fn::GetSecurityProfiles,
    fn::GetManagedProfiles,
    fn::DownloadProfile,
    fn::UploadProfile,
    fn::GetProfileSize,
    fn::GetProfileGUID,
    fn::MarkProfileForDeletion,
    fn::DeleteProfile,
    fn::UsersProfiles,
    fn::UsersProfiles2,
    fn::Backup,
    fn::AddHistory,
    fn::DeleteHistory,
    fn::GetHistory,
    fn::GetUserNames,
    fn::GetProfileNames,
    fn::GetFleetHealth,
    fn::AddStatus,
    fn::DeleteStatus,
    fn::GetStatus,
    fn::GetConfig,
    fn::SetConfig,
    fn::RestartService,
    fn::AddIP,
    fn::DeleteIP,
    fn::IPCanAccess,
    fn::IPGet,
    fn::AddHostname,
    fn::DeleteHostname,
    fn::HostnameCanAccess,
    fn::HostnameGet,
    fn::GetAudit,
    fn::Verify,
    fn::UploadLYNXInstaller,
    fn::CheckLYNXVersion,
    fn::GetUniqueLYNX,
    fn::DeleteUniqueLYNX,
    fn::EditUniqueLYNX,
    fn::CheckForNewLYNXVersion,
    fn::DownloadIgnoreNewLYNXVersion,
});

// The declared function of that exact name, or nullptr.
const Function* FindFunction(std::string_view aName);

// The functions as a Markdown table (name, access, parameters, result), as
// docs/protocol.md carries it.
std::string FunctionTableMarkdown();

}  // namespace vlm::wire
