/*
 * Serves the agents' remote calls and the administration of registered instances. Init ties wire
 * names to member functions, each of which unpacks its arguments from the CallContext, calls a
 * store or the installer code and packs the reply. The login check holds most of the logic: it
 * goes from address check to throttle, credential comparison, instance registration and login
 * record, and that order decides what is logged and counted. The rows it adds to TDBUniqueLYNX2
 * are the ones the list, edit and delete calls work on. Requests about the installer already held
 * use static functions of TLYNXInstDownlThread, while those about a newer one go through the owned
 * FLYNXUpdater.
 */
#include "service/functions/lynx_module.h"

#include <fmt/format.h>

#include <array>

#include "common/text.h"
#include "model/errors.h"
#include "model/roles.h"
#include "model/json.h"
#include "model/wrappers.h"
#include "service/functions/login_access.h"
#include "service/functions/login_guard.h"
#include "service/log/debug_log.h"
#include "service/log/service_metrics.h"
#include "service/stores/status_store.h"
#include "service/stores/uniquelynx_store.h"
#include "service/stores/users_store.h"

namespace vlm {

namespace fn = wire::fn;
namespace P = wire::param;
using svc::CallContext;

namespace {
// The user name agents probe the service with: its failures are not worth a warning.
constexpr std::string_view kProbeUser = "probeacc";
}  // namespace

namespace {
// A handler becomes callable only through its row here, since Init registers nothing else. The
// array length is deduced, so a new row needs no other change in this table.
const auto kLYNXFunctions = std::to_array<svc::FunctionRow<TLYNXDataModule>>({
    {fn::Verify, &TLYNXDataModule::F_VerifyExecute},
    {fn::UploadLYNXInstaller, &TLYNXDataModule::F_UploadLYNXInstallerExecute},
    {fn::CheckLYNXVersion, &TLYNXDataModule::F_CheckLYNXVersionExecute},
    {fn::GetUniqueLYNX, &TLYNXDataModule::F_GetUniqueLYNXExecute},
    {fn::DeleteUniqueLYNX, &TLYNXDataModule::F_DeleteUniqueLYNXExecute},
    {fn::EditUniqueLYNX, &TLYNXDataModule::F_EditUniqueLYNXExecute},
    {fn::CheckForNewLYNXVersion, &TLYNXDataModule::F_CheckForNewLYNXVersionExecute},
    {fn::DownloadIgnoreNewLYNXVersion, &TLYNXDataModule::F_DownloadIgnoreNewLYNXVersionExecute},
});
}  // namespace

TLYNXDataModule::TLYNXDataModule(TLYNXUpdaterTiming aTiming)
    : FLYNXUpdater(std::make_unique<TLYNXInstDownlThread>(std::move(aTiming))) {}

TLYNXDataModule::~TLYNXDataModule() = default;

// The rows hold plain member pointers, so this supplies the object they are called on.
void TLYNXDataModule::Init(svc::FunctionRegistry& aRegistry) { svc::RegisterTable(aRegistry, this, kLYNXFunctions); }

// Ends in one of three ways: a result with Success set, a default result for a denied address or
// wrong credentials, or an exception when the credentials match but the login is still refused.
// The exceptions carry a message the plain result has no room for here.
rpc::Value TLYNXDataModule::F_VerifyExecute(CallContext& aCall) {
  const std::string session = aCall.LogSessionID();
  WriteDebugSession(session, ESL_Debug, "TLYNXDataModule.F_VerifyExecute");
  const std::string user = aCall.Arg(P::Username);
  const std::string password = aCall.Arg(P::Password);
  const std::string uniqueID = aCall.Arg(P::UniqueID);
  const std::string description = aCall.Arg(P::Description);
  const std::string& ip = aCall.peerAddress;

  LoginResult result;
  std::string host;
  // A denied address gets the same default result as a wrong password, before any throttling or
  // credential lookup. The call also receives host, which the throttle and the log rows below use.
  if (!LoginAccessAllowed(ip, user, host)) return ToJSON(result);
  // What the logs get of the caller's texts.
  const std::string logUser = CutOutsideText(user);
  const std::string logHost = CutOutsideText(host);
  // The agents' probe fails by design: it is neither throttled nor counted.
  const bool probe = SameTextASCII(user, kProbeUser);
  // Must come before the credential lookup, so that a throttled caller does not reach the users
  // store.
  if (!probe) CheckLoginThrottle(aCall, user, host);

  // An empty password stays an empty hash instead of becoming the MD5 of an empty text, so it can
  // match only an account whose stored hash is empty.
  const std::string hash = password.empty() ? std::string() : TDBUsers2::PasswordMD5(password);
  std::string storedHash, roles;
  std::optional<SecurityStruct> security;
  // The length test comes first and short-circuits: an overlong name never reaches the store, but
  // still falls through to the failure path, where it is logged in cut form and counted.
  if (user.size() <= kMaxLoginNameBytes && TDBUsers2::VerifyUser(user, storedHash, roles, security) &&
      storedHash == hash) {
    // Needs the stored hash, so it can run only after the lookup. It throws before both Succeeded
    // and CountFailedLogin, so this refusal changes neither side of the throttle.
    if (EmptyAdminPasswordRefused(user, storedHash, ip)) {
      TDBStatus2::AddStatus(session, ESL_Warning,
                            fmt::format("Login refused from IP address [{}][{}] using username [{}]: the account has "
                                        "no password and can log in only from a loopback address",
                                        ip, logHost, logUser));
      throw std::runtime_error(std::string(kEmptyAdminPasswordMessage));
    }
    if (!probe) SharedLoginThrottle().Succeeded(ip, user);
    // The agent has shown its credentials: its rows are no longer budgeted.
    TStatusOriginScope::CallerLoggedIn();
    UniqueLYNXStructRecord instance;
    instance.UniqueID = uniqueID;
    instance.Description = description;
    instance.FromIP = ip;
    // An empty text means the instance was registered. Otherwise the caller gets the store's
    // message as an exception, although the throttle has already been told of a success, because
    // the credentials were right.
    if (std::string failure = TDBUniqueLYNX2::AddUniqueID(instance); !failure.empty()) {
      TDBStatus2::AddStatus(
          session, ESL_Warning,
          fmt::format("Failed login attempt from IP address [{}][{}]: {}", ip, logHost, CutOutsideText(failure)));
      throw EVLMMaxSessionsExceeded(failure);
    }
    result.Item.IsAdmin = roles == kAdminRole;
    if (security) result.Item.Security = security->Item;
    // A login that cannot be recorded is logged as an error but not refused; the caller still gets
    // Success.
    if (!TDBUsers2::UserLogin(user, ip)) {
      TDBStatus2::AddStatus(session, ESL_Error,
                            fmt::format("Failed to record user login from IP address [{}][{}] using username [{}]", ip,
                                        logHost, logUser));
    }
    TDBStatus2::AddStatus(session, ESL_Info, fmt::format("Login [{}][{}] using username [{}].", logHost, ip, logUser));
    result.Item.Success = true;
    metrics::Count(metrics::ServiceMetrics().logins);
    return ToJSON(result);
  }

  // Reached when the lookup fails or the hashes differ. The row is written before the failure is
  // counted.
  if (!probe) {
    TDBStatus2::AddStatus(
        session, ESL_Warning,
        fmt::format("Failed login attempt from IP address [{}][{}] using username [{}]", ip, logHost, logUser));
    CountFailedLogin(aCall, user, host);
  }
  return ToJSON(result);
}

// The name is from the service's side: the agent calls it once per part and receives the data.
rpc::Value TLYNXDataModule::F_UploadLYNXInstallerExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "TLYNXDataModule.F_UploadLYNXInstallerExecute");
  return TLYNXInstDownlThread::UploadNewLYNXInstaller(aCall.Arg(P::PartNum), aCall.Arg(P::PartSize));
}

rpc::Value TLYNXDataModule::F_CheckLYNXVersionExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "TLYNXDataModule.F_CheckLYNXVersionExecute");
  VersionResult result;
  // Without an installer the optional is empty and the default version stays in the result, so the
  // agent gets an ordinary answer instead of an error.
  if (auto version = TLYNXInstDownlThread::GetLocalLYNXInstallerVersion()) result.Item = *version;
  return ToJSON(result);
}

rpc::Value TLYNXDataModule::F_GetUniqueLYNXExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "TLYNXDataModule.F_GetUniqueLYNXExecute");
  return ToJSON(TDBUniqueLYNX2::GetUniqueIDs());
}

rpc::Value TLYNXDataModule::F_DeleteUniqueLYNXExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "TLYNXDataModule.F_DeleteUniqueLYNXExecute");
  return TDBUniqueLYNX2::DeleteUniqueID(aCall.Arg(P::UniqueID));
}

rpc::Value TLYNXDataModule::F_EditUniqueLYNXExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "TLYNXDataModule.F_EditUniqueLYNXExecute");
  return TDBUniqueLYNX2::UpdateUserDescr(aCall.Arg(P::UniqueID), aCall.Arg(P::UserDescription));
}

rpc::Value TLYNXDataModule::F_CheckForNewLYNXVersionExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "TLYNXDataModule.F_CheckForNewLYNXVersionExecute");
  NewLYNXVersionResult result;
  // The updater fills NewVersion through the argument and returns the message, so one call sets
  // both fields of the answer.
  result.Item.InfoMsg = FLYNXUpdater->CheckForNewVersion(result.Item.NewVersion);
  return ToJSON(result);
}

rpc::Value TLYNXDataModule::F_DownloadIgnoreNewLYNXVersionExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "TLYNXDataModule.F_DownloadIgnoreNewLYNXVersionExecute");
  // One argument selects between two actions, and the choice is made inside the updater; nothing
  // it does is reported in the null answer.
  FLYNXUpdater->DownloadNewVersionOrIgnore(aCall.Arg(P::IgnoreNewLYNXVersion));
  return nullptr;
}

}  // namespace vlm
