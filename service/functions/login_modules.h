// The functions that open and close a user's use of the service (Login, LoginEx, Logout,
// Version; callable without a login) and the session functions (MySessionID for any
// logged-in user, GetSessions for administrators).
//
// A login checks the caller's address against the access lists, the password hash
// against the users store and the configured session cap, then binds the user to the
// caller's session (values Username, Roles, IP) and records it in the session store.
//
// Before the password is looked at, the failed-login throttle (login_guard.h) may delay
// the answer or refuse a user name locked out from the caller's address; the built-in
// administrator's empty password is accepted from loopback addresses only. The caller's
// texts reach the logs cut (CutOutsideText).
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "common/later.h"
#include "model/records.h"
#include "service/functions/function_table.h"

namespace vlm {

class TLoginDataModule : public svc::FunctionModule {
 public:
  // Resets the shared failed-login throttle with the settings of [VLMServiceV2].
  explicit TLoginDataModule(svc::IServerCore& aServer);

  void Init(svc::FunctionRegistry& aRegistry) override;

  // "Username", "Password" (clear): answers the JSON of a LoginResult.
  rpc::Value F_LoginExecute(svc::CallContext& aCall);
  // As Login; a successful LoginEx also carries all managed profiles and the names of
  // those that reach the user through his groups, as JSON texts.
  rpc::Value F_LoginExExecute(svc::CallContext& aCall);
  // Answers whether a user was logged in on the session, and then closes it.
  rpc::Value F_LogoutExecute(svc::CallContext& aCall);
  // Answers the JSON of the VersionResult of this build.
  rpc::Value F_VersionExecute(svc::CallContext& aCall);

 private:
  // What a login that passed its checks still records: the last login of the user and
  // the event in the status log.
  struct TLoginRecord {
    std::string Username, Address, LogSession, LogUser, LogHost;
    int Count = 0;
    int MaxSessions = 0;
  };
  struct TLoginOutcome {
    bool Success = false;
    bool IsAdmin = false;
    SecurityStructRecord Security;
    // Set when the checks passed and the session holds the user: RecordLogin finishes.
    std::optional<TLoginRecord> Record;
  };
  // The login steps shared by Login and LoginEx up to the session's login. Raises
  // EVLMMaxSessionsExceeded when the session cap refuses an ordinary user.
  TLoginOutcome DoLogin(svc::CallContext& aCall, const std::string& aUsername, const std::string& aPassword);
  // The writes of a login that passed (aOutcome.Record): they join the group commits of
  // their stores one after the other, and aThen gets the outcome, successful, once the
  // last is stored. No thread waits meanwhile.
  static void RecordLogin(TLoginOutcome aOutcome, TThen<TLoginOutcome> aThen);

  svc::IServerCore& FServer;
  // Makes counting the logged-in sessions and recording a new one a single step, so
  // that logins racing for the last free session cannot both pass the cap.
  std::mutex FSessionCapLock;
};

class TSessionDataModule : public svc::FunctionModule {
 public:
  explicit TSessionDataModule(svc::IServerCore& aServer) : FServer(aServer) {}

  void Init(svc::FunctionRegistry& aRegistry) override;

  // The caller's session identifier, empty when the call has none.
  rpc::Value F_MySessionIDExecute(svc::CallContext& aCall);
  // The JSON of the SessionArray of all sessions.
  rpc::Value F_GetSessionsExecute(svc::CallContext& aCall);

 private:
  svc::IServerCore& FServer;
};

}  // namespace vlm
