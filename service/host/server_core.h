// The server core: owns the HTTP listener, the remote-function endpoint, the function
// group with its two name lists (no-login, administrator-only), the login-session store
// and the start and stop sequences that connect every store and create every function
// module. The program creates exactly one and starts it.
#pragma once

#include "model/records.h"
#include "service/functions/function_table.h"
#include "service/transport/http_server.h"
#include "service/host/metrics_endpoint.h"
#include "service/protocol/rpc_server_module.h"
#include "service/protocol/web_module.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vlm {

class TDBSessions;
class TMaintenance;
class TFleetHealthMonitor;
class TWebhookSender;
class TServiceNode;

// Name of the settings value that shortens the life of a session (seconds), for tests
// only; absent or not positive means the normal 60 seconds.
inline constexpr std::string_view kTestSessionLifeSetting = "TestSessionLifeSecs";
inline constexpr int kSessionLifeSecs = 60;
// Names of the settings values that cap the open connections, in all and from one client
// address; absent or not positive means the defaults (as many as the descriptor limit
// leaves room for; host::kDefaultMaxConnectionsPerAddress).
inline constexpr std::string_view kMaxConnectionsSetting = "MaxConnections";
inline constexpr std::string_view kMaxConnectionsPerAddressSetting = "MaxConnectionsPerAddress";
// Name of the settings value that shortens the deadline of a request header (seconds),
// for tests only; absent or not positive means the normal 30 seconds.
inline constexpr std::string_view kTestHeaderDeadlineSetting = "TestHeaderDeadlineSecs";
inline constexpr int kWorkerThreads = 10;
inline constexpr int kDefaultPort = 8100;

struct TServerCoreOptions {
  host::THttpServerOptions http;
};

class TServerDataModule final : public svc::IServerCore,
                                public svc::FunctionRegistry,
                                private host::IRpcTarget,
                                private host::IHttpServerEvents {
 public:
  explicit TServerDataModule(TServerCoreOptions aOptions = {});
  ~TServerDataModule() override;
  TServerDataModule(const TServerDataModule&) = delete;
  TServerDataModule& operator=(const TServerDataModule&) = delete;

  // Stops whatever runs, loads the settings, connects the stores, creates the function
  // modules and starts listening. Empty when the server listens (or keeps trying to, see
  // the listener events), else the reason it does not.
  std::string StartVLMServer(bool aRestart);
  void StopVLMServer(bool aRestart);
  bool Listening() const;
  // Where the listener listens ("[::]:8100"), and why it does not when it keeps trying.
  std::string ListenAddresses() const;
  std::string LastListenError() const;
  // SHA-256 fingerprint of the certificate TLS connections are served with, and the file
  // it was read from (empty before the first successful start).
  std::string TlsFingerprint() const;
  std::string TlsCertificateFile() const;
  // Told about every change of the listener (started, lost, failed), e.g. for the console.
  void SetListenObserver(std::function<void(bool aListening, const std::string& aText)> aObserver);

  // What the function modules use.
  ConfigStructRecord ServiceConfig(bool aRuntime) override;
  bool SetServiceConfig(const ConfigStructRecord& aNewConfig) override;
  bool IsLoggedIn(const svc::CallContext& aCall, bool aRaiseException) override;
  TDBSessions& Sessions() override;
  std::string RestartFromCall(const svc::CallContext& aCall) override;
  void Register(std::string aName, svc::Access aAccess, svc::Handler aHandler) override;

  // The check before every call: a login unless the name is in the no-login list, the
  // role "admin" when it is in the administrator-only list. Raises with the message the
  // caller receives.
  void FunctionGroupBeforeExecute(const svc::CallContext& aCall);

  // The name lists as the modules filled them at the last start (sorted, case-sensitive).
  std::vector<std::string> NoLoginNames() const;
  std::vector<std::string> AdminOnlyNames() const;

 private:
  struct TFunction {
    svc::Handler handler;
    bool noLogin = false;
    bool adminOnly = false;
  };
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  // Everything the modules register at one start. Calls read it while the endpoint is
  // open; it is replaced only while the endpoint is closed and drained.
  struct TFunctionGroup {
    std::unordered_map<std::string, TFunction, StringHash, std::equal_to<>> functions;
    std::set<std::string> noLogin;    // FNoLogin
    std::set<std::string> adminOnly;  // FAdminOnly
  };

  std::string DoStart(bool aRestart);
  void DoStop(bool aRestart);
  std::string ConnectSessions();
  void LoadTlsIdentity();
  void CreateModules();
  void FreeModules();
  void StartListening();
  // The connection caps and the header deadline from the settings.
  host::THttpLimits HttpLimitsFromSettings() const;
  void StopListening(bool aRestart);
  void NoteListener(bool aListening, const std::string& aText);

  // host::IRpcTarget
  rpc::Value Execute(svc::CallContext& aCall) override;
  void SessionOpen(svc::Session& aSession) override;
  void SessionClose(svc::Session& aSession) override;
  void SessionsClosed(const std::vector<std::shared_ptr<svc::Session>>& aSessions) override;
  std::string StatusPage() override;
  bool RunsAtOnce(std::string_view aMethod) const override;
  bool SharesSessions() const override { return FSharedSessions.load(); }
  std::shared_ptr<svc::Session> SessionLookUp(std::string_view aId) override;
  std::vector<std::string> SessionsConfirm(const std::vector<std::string>& aHeld,
                                           const std::vector<std::string>& aUsed) override;
  std::optional<std::chrono::milliseconds> SessionIdleFor(std::string_view aId) override;
  // The login the shared store holds for a session that is not logged in here (it
  // logged in on another node); false when there is none.
  bool LoginOfSharedSession(svc::Session& aSession);
  // This node among several on one database; null with SQLite.
  std::shared_ptr<TServiceNode> Node() const;
  std::string JoinNodes();

  // host::IHttpServerEvents
  void HttpServerListenStart() override;
  void HttpServerListenStop() override;
  void HttpServerListenLost() override;
  void HttpServerListenError(host::ListenErrorKind aKind, const std::string& aMessage) override;
  void HttpServerRestart() override;
  void HttpServerException(const std::string& aMessage) override;
  void HttpServerInvalidRequest() override;
  void HttpServerClientAddressUnreadable(const std::string& aWhat) override;

  // Declared first: destroyed last, after the endpoint has let go of every connection.
  std::unique_ptr<host::THttpServer> FHttpServer;
  std::unique_ptr<host::TRpcServerModule> FServerModule;
  // In front of the endpoint: answers GET /metrics, hands everything else on.
  std::unique_ptr<host::TMetricsEndpoint> FMetricsEndpoint;

  std::mutex FStartStop;  // one start or stop at a time
  bool FRunning = false;  // the last start succeeded and no stop came since
  ConfigStructRecord FSettings;
  int FSessionLifeSecs = kSessionLifeSecs;
  host::THttpServerOptions FHttpOptions;  // as the server core was made with
  host::THttpLimits FHttpLimits;
  host::TClientAddressRules FClientAddressRules;  // from the settings, for the next listen

  std::unique_ptr<TDBSessions> FSessions;
  // Set while the session store is shared with other nodes (PostgreSQL).
  std::atomic<bool> FSharedSessions{false};
  mutable std::mutex FNodeLock;
  std::shared_ptr<TServiceNode> FNode;
  std::unique_ptr<TMaintenance> FMaintenance;
  std::unique_ptr<TWebhookSender> FWebhooks;  // before the monitor that feeds it
  std::unique_ptr<TFleetHealthMonitor> FFleetHealth;
  std::unique_ptr<TWebDataModule> FWebDM;
  std::vector<std::pair<int, std::unique_ptr<svc::FunctionModule>>> FModules;  // free rank, module
  std::unique_ptr<TFunctionGroup> FGroup;
  // The group of the previous start, kept until the next stop: a call that restarts the
  // server still runs inside one of its handlers.
  std::unique_ptr<TFunctionGroup> FRetiredGroup;

  mutable std::mutex FTlsLock;
  std::string FTlsFingerprint;
  std::string FTlsCertificateFile;

  mutable std::mutex FObserverLock;
  std::function<void(bool, const std::string&)> FListenObserver;
};

}  // namespace vlm
