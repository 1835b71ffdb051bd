/*
 * Serves the login, logout, version and session calls. A login has two stages: DoLogin decides on
 * the worker and records the session, then RecordLogin writes the user's login and the status row
 * through callbacks and sets Success. An outcome with a Record has passed every check and still
 * needs the second stage; one without it is a refusal to be answered at once. F_LoginExecute frees
 * its worker during the writes, while F_LoginExExecute waits for them because it goes on to read
 * the profile lists.
 */
#include "service/functions/login_modules.h"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>

#include "common/text.h"
#include "model/errors.h"
#include "model/json.h"
#include "model/wrappers.h"
#include "service/functions/login_access.h"
#include "service/functions/login_guard.h"
#include "service/log/debug_log.h"
#include "service/log/service_metrics.h"
#include "service/stores/session_store.h"
#include "service/stores/status_store.h"
#include "service/stores/users_store.h"

namespace vlm {

namespace fn = wire::fn;
namespace P = wire::param;
using svc::CallContext;

// ---- login, logout, version ----

namespace {
const auto kLoginFunctions = std::to_array<svc::FunctionRow<TLoginDataModule>>({
    {fn::Login, &TLoginDataModule::F_LoginExecute},
    {fn::LoginEx, &TLoginDataModule::F_LoginExExecute},
    {fn::Logout, &TLoginDataModule::F_LogoutExecute},
    {fn::Version, &TLoginDataModule::F_VersionExecute},
});
}  // namespace

// Binds the rows of the table to this object, so the module must outlive the registry's use of
// them.
void TLoginDataModule::Init(svc::FunctionRegistry& aRegistry) { svc::RegisterTable(aRegistry, this, kLoginFunctions); }

TLoginDataModule::TLoginDataModule(svc::IServerCore& aServer) : FServer(aServer) {
  // Read at every start: a restart applies changed settings and forgets old failures.
  SharedLoginThrottle().Reset(LoginThrottleSettingsFromServiceSettings());
}

// The order matters: access lists, throttle, password, empty administrator password, session cap.
// A ban or a wrong password returns an outcome without a Record, which callers answer with Success
// false; a lockout, the administrator rule and the cap raise instead.
TLoginDataModule::TLoginOutcome TLoginDataModule::DoLogin(CallContext& aCall, const std::string& aUsername,
                                                          const std::string& aPassword) {
  TLoginOutcome outcome;
  const std::string& address = aCall.peerAddress;
  const std::string logSession = aCall.LogSessionID();
  // What the logs get of the caller's texts.
  const std::string logUser = CutOutsideText(aUsername);

  std::string host;
  // A banned caller leaves before the throttle, so his attempts are not counted as failures;
  // LoginAccessAllowed has already logged the refusal.
  if (!LoginAccessAllowed(address, aUsername, host)) return outcome;
  const std::string logHost = CutOutsideText(host);

  // Raises while the name is locked out, so attempts during a lockout neither reach the password
  // check nor add to the count.
  CheckLoginThrottle(aCall, aUsername, host);

  // An empty password is compared as an empty hash, which matches accounts stored without a
  // password.
  const std::string hash = aPassword.empty() ? std::string() : TDBUsers2::PasswordMD5(aPassword);
  std::string storedHash, roles;
  std::optional<SecurityStruct> security;
  // The length test comes first and spares the store query. An overlong name then takes the same
  // path as an unknown one.
  const bool known =
      aUsername.size() <= kMaxLoginNameBytes && TDBUsers2::VerifyUser(aUsername, storedHash, roles, security);
  // An unknown name and a wrong password give the same log row, count and answer, so the caller
  // can't learn which names exist.
  if (!known || storedHash != hash) {
    TDBStatus2::AddStatus(
        logSession, ESL_Warning,
        fmt::format("Failed login attempt from IP address [{}][{}] using username [{}]", address, logHost, logUser));
    CountFailedLogin(aCall, aUsername, host);
    return outcome;
  }
  // Tested after the password matched, so just a caller who gave the empty password gets this
  // message. It comes before Succeeded, so this refusal leaves the failure counts as they are.
  if (EmptyAdminPasswordRefused(aUsername, storedHash, address)) {
    TDBStatus2::AddStatus(logSession, ESL_Warning,
                          fmt::format("Login refused from IP address [{}][{}] using username [{}]: the account has no "
                                      "password and can log in only from a loopback address",
                                      address, logHost, logUser));
    throw std::runtime_error(std::string(kEmptyAdminPasswordMessage));
  }
  SharedLoginThrottle().Succeeded(address, aUsername);
  // From here on the caller is a logged-in user: his rows are no longer budgeted.
  TStatusOriginScope::CallerLoggedIn();
  // A user whose security profile does not exist logs in with an empty one.
  if (security) outcome.Security = security->Item;
  outcome.IsAdmin = roles == kAdminRole;

  // The cap in force (loaded at the last start), not one saved since.
  const int maxSessions = FServer.ServiceConfig(true).MaxSessions;
  int count = 0;
  {
    // Held from the count until the session is recorded; otherwise two logins at the same moment
    // could both see the last free place and both take it.
    std::lock_guard capLock(FSessionCapLock);
    TDBSessions& sessions = FServer.Sessions();
    // The count is taken before this login is recorded; the cap holds back ordinary
    // users only once more sessions than the cap are logged in.
    count = sessions.CountWithUser();
    // With a cap of 10, a count of 10 still lets the user in and 11 refuses him. A cap of 0 or
    // less means no limit, and administrators pass in any case.
    if (maxSessions > 0 && !outcome.IsAdmin && count > maxSessions) {
      TDBStatus2::AddStatus(logSession, ESL_Warning,
                            fmt::format("Maximum number of sessions ({}) already reached.", maxSessions));
      throw EVLMMaxSessionsExceeded();
    }

    // F_LogoutExecute reads the user name and address back from these values for its log row. A
    // call without a session skips them and is recorded under an empty session ID.
    if (aCall.session) {
      aCall.session->SetValue(svc::kSessionUsername, aUsername);
      aCall.session->SetValue(svc::kSessionRoles, roles);
      aCall.session->SetValue(svc::kSessionIP, address);
    }
    const std::string sessionID = aCall.session ? aCall.session->ID() : std::string();
    // A failed update is logged but does not refuse the login.
    if (!sessions.UpdateSession(sessionID, aUsername, address, roles))
      TDBStatus2::AddStatus(
          logSession, ESL_Error,
          fmt::format("Failed to update session database for session [{}] using username [{}] and IP [{}]", logSession,
                      logUser, address));
  }

  // Holds copies, because RecordLogin's callbacks run after the call's own strings may be gone.
  // The whole user name goes to the users store, the cut texts to the logs. Success stays false
  // until RecordLogin sets it.
  outcome.Record = TLoginRecord{aUsername, address, logSession, logUser, logHost, count, maxSessions};
  return outcome;
}

namespace {

// The continuation of a chain of writes, answered once: a step that fails after another
// step answered changes nothing.
template <class T>
class TAnswerOnce {
 public:
  explicit TAnswerOnce(TThen<T> aThen) : FThen(std::move(aThen)) {}
  void operator()(TOutcome<T> aOutcome) {
    // The exchange is atomic because steps may answer from the commit threads of different stores;
    // just the first one finds false and passes its outcome on.
    if (!FAnswered.exchange(true)) FThen(std::move(aOutcome));
  }
  void Fail(std::exception_ptr aFailure) { (*this)(FailedOutcome<T>(aFailure)); }

 private:
  TThen<T> FThen;
  std::atomic<bool> FAnswered{false};
};

}  // namespace

// The chain is UserLogin, then the status row, then aThen. Outcome and continuation are shared
// pointers, since the callbacks outlive this function. When UserLogin reports false, an error row
// is written first and the login still succeeds; an exception in any step becomes the answer
// instead.
void TLoginDataModule::RecordLogin(TLoginOutcome aOutcome, TThen<TLoginOutcome> aThen) {
  auto login = std::make_shared<TLoginOutcome>(std::move(aOutcome));
  auto then = std::make_shared<TAnswerOnce<TLoginOutcome>>(std::move(aThen));
  const TLoginRecord& record = *login->Record;
  // Each step runs where the write before it was committed (on that store's commit
  // thread); a failure of a step answers the call with it.
  const auto announce = [login, then] {
    const TLoginRecord& r = *login->Record;
    login->Success = true;
    metrics::Count(metrics::ServiceMetrics().logins);
    try {
      TDBStatus2::AddStatus(r.LogSession, ESL_Info,
                            fmt::format("Login [{}][{}] using username [{}]. {} of {} sessions.", r.LogHost, r.Address,
                                        r.LogUser, r.Count, r.MaxSessions),
                            [login, then](TOutcome<std::string> aAdded) {
                              (*then)([login, added = std::move(aAdded)] {
                                // Calling the outcome raises the failure of the write if there was
                                // one, so the caller hears of success just when the row was
                                // stored.
                                added();
                                return *login;
                              });
                            });
    } catch (...) {
      // Catches what AddStatus raises before it has taken the callback over; without this the call
      // might never be answered.
      then->Fail(std::current_exception());
    }
  };
  try {
    TDBUsers2::UserLogin(record.Username, record.Address, [login, then, announce](TOutcome<bool> aRecorded) {
      try {
        // Raises when the write failed, which the catch below turns into the answer; false means
        // the write went through without recording the login.
        if (aRecorded()) return announce();
        const TLoginRecord& r = *login->Record;
        TDBStatus2::AddStatus(r.LogSession, ESL_Error,
                              fmt::format("Failed to record user login from IP address [{}][{}] using username [{}]",
                                          r.Address, r.LogHost, r.LogUser),
                              [then, announce](TOutcome<std::string> aAdded) {
                                try {
                                  // Called just for its exception: if even the error row can't be
                                  // stored, the call fails and the login is not announced.
                                  aAdded();
                                } catch (...) {
                                  return then->Fail(std::current_exception());
                                }
                                announce();
                              });
      } catch (...) {
        then->Fail(std::current_exception());
      }
    });
  } catch (...) {
    then->Fail(std::current_exception());
  }
}

namespace {

// A template because LoginResult and LoginExResult are separate types that share these three
// members.
template <class TResult>
void FillLoginResult(TResult& aResult, bool aSuccess, bool aIsAdmin, const SecurityStructRecord& aSecurity) {
  aResult.Item.Success = aSuccess;
  aResult.Item.IsAdmin = aIsAdmin;
  aResult.Item.Security = aSecurity;
}

}  // namespace

rpc::Value TLoginDataModule::F_LoginExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "TLoginDataModule.F_LoginExecute");
  const std::string username = aCall.Arg(P::Username);
  TLoginOutcome outcome = DoLogin(aCall, username, aCall.Arg(P::Password));
  // Captures nothing, so copies of it can run in the callbacks after this function has returned.
  const auto answer = [](const TLoginOutcome& aOutcome) {
    LoginResult result;
    FillLoginResult(result, aOutcome.Success, aOutcome.IsAdmin, aOutcome.Security);
    return rpc::Value(ToJSON(result));
  };
  // Without a Record there is nothing to write, and the refusal is answered directly.
  if (!outcome.Record) return answer(outcome);
  // The worker is free while the login's writes wait for their commits; the answer goes
  // once they are stored.
  aCall.AnswerLater([outcome = std::move(outcome), answer](CallContext::Completion aDone) mutable {
    // The outcome is moved out of the closure, which is why the lambda is mutable and can do its
    // work just once.
    RecordLogin(std::move(outcome), [done = std::move(aDone), answer](TOutcome<TLoginOutcome> aRecorded) {
      // recorded() is called inside the completion, so a failed write raises there and becomes the
      // answer to the call.
      done([recorded = std::move(aRecorded), answer] { return answer(recorded()); });
    });
  });
  // A placeholder; the real answer comes through aDone.
  return nullptr;
}

rpc::Value TLoginDataModule::F_LoginExExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "TLoginDataModule.F_LoginExExecute");
  const std::string username = aCall.Arg(P::Username);
  TLoginOutcome outcome = DoLogin(aCall, username, aCall.Arg(P::Password));
  // Blocks the worker until the chain has answered and raises if a write failed. Capturing by
  // reference works because this frame stays alive during the wait.
  if (outcome.Record)
    outcome = WaitFor<TLoginOutcome>([&](TThen<TLoginOutcome> aThen) { RecordLogin(std::move(outcome), aThen); });
  LoginExResult result;
  FillLoginResult(result, outcome.Success, outcome.IsAdmin, outcome.Security);
  // A refused caller gets neither list.
  if (outcome.Success) {
    // The lists travel as JSON texts; the list members themselves stay absent (null).
    result.Item.ManagedProfilesStr = ToJSON(TDBUsers2::GetManagedProfiles());
    result.Item.UsersProfilesStr = ToJSON(TDBUsers2::UsersProfiles(username));
  }
  return ToJSON(result);
}

rpc::Value TLoginDataModule::F_LogoutExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "TLoginDataModule.F_LogoutExecute");
  const bool loggedIn = FServer.IsLoggedIn(aCall, false);
  // Returns false for a caller who is not logged in, and true without a log row for one who is but
  // has no session.
  if (!loggedIn || !aCall.session) return loggedIn;
  // Answered once the event is stored; the worker is free meanwhile.
  aCall.AnswerLater([logSession = aCall.LogSessionID(),
                     message = fmt::format("Logout [{}] using username [{}]", aCall.session->Value(svc::kSessionIP),
                                           CutOutsideText(aCall.session->Value(svc::kSessionUsername)))](
                        CallContext::Completion aDone) {
    TDBStatus2::AddStatus(logSession, ESL_Info, message, [done = std::move(aDone)](TOutcome<std::string> aAdded) {
      done([added = std::move(aAdded)] {
        added();
        return rpc::Value(true);
      });
    });
  });
  // Comes after the message was built in the capture above, which reads the user name and address
  // from the session while it is still open.
  if (aCall.closeSession) aCall.closeSession();
  return nullptr;
}

rpc::Value TLoginDataModule::F_VersionExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "TLoginDataModule.F_VersionExecute");
  VersionResult result;
  result.Item = {VLM_VERSION_MAJOR, VLM_VERSION_MINOR, VLM_VERSION_RELEASE, VLM_VERSION_BUILD};
  return ToJSON(result);
}

// ---- sessions ----

namespace {
const auto kSessionFunctions = std::to_array<svc::FunctionRow<TSessionDataModule>>({
    {fn::MySessionID, &TSessionDataModule::F_MySessionIDExecute},
    {fn::GetSessions, &TSessionDataModule::F_GetSessionsExecute},
});
}  // namespace

void TSessionDataModule::Init(svc::FunctionRegistry& aRegistry) {
  svc::RegisterTable(aRegistry, this, kSessionFunctions);
}

rpc::Value TSessionDataModule::F_MySessionIDExecute(CallContext& aCall) {
  // An empty text tells the caller that his call carries no session.
  return aCall.session ? aCall.session->ID() : std::string();
}

rpc::Value TSessionDataModule::F_GetSessionsExecute(CallContext&) { return ToJSON(FServer.Sessions().Sessions()); }

}  // namespace vlm
