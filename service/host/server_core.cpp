#include "service/host/server_core.h"

#include "model/errors.h"
#include "model/roles.h"
#include "model/service_settings.h"
#include "model/wire_contract.h"
#include "service/functions/webhooks.h"
#include "service/host/audit_trail.h"
#include "service/host/maintenance.h"
#include "service/host/server_units.h"
#include "service/host/service_node.h"
#include "service/transport/tls_identity.h"
#include "service/log/debug_log.h"
#include "service/log/service_metrics.h"
#include "service/log/service_paths.h"
#include "service/stores/database_backup.h"
#include "service/stores/fleet_health.h"
#include "service/stores/session_store.h"
#include "service/stores/status_store.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

namespace vlm {

namespace {

constexpr std::string_view kStartName = "TServerDataModule.StartVLMServer";

// The start-up message must never stop a start or a stop: a settings file that cannot
// be written is noted in the debug log.
std::string SetStartupMsgSafely(std::string_view aMessage) {
  try {
    return TServiceSettings::SetStartupMsg(aMessage);
  } catch (const std::exception& e) {
    WriteDebugPair(3, "TServerDataModule.SetStartupMsg", e.what());
    return {};
  }
}

std::chrono::milliseconds StopWait(bool aRestart) {
  return aRestart ? std::chrono::milliseconds(3000) : std::chrono::milliseconds(10000);
}

}  // namespace

TServerDataModule::TServerDataModule(TServerCoreOptions aOptions) {
  WriteDebugLine(0, "TServerDataModule.DataModuleCreate");
  host::IRpcTarget& target = *this;
  host::IHttpServerEvents& events = *this;
  FServerModule = std::make_unique<host::TRpcServerModule>(target, host::TRpcServerModuleOptions{kWorkerThreads});
  FHttpOptions = aOptions.http;
  FMetricsEndpoint = std::make_unique<host::TMetricsEndpoint>(*FServerModule, [this] {
    host::TMetricsSample sample;
    sample.sessionsOpen = static_cast<std::int64_t>(FServerModule->Sessions().Count().total);
    sample.connectionsOpen = FHttpServer->Counters().connections;
    try {
      sample.dataFolder = ServiceDataFolder();
    } catch (const std::exception&) {
      // No data folder yet: no database sizes.
    }
    const THealthCounts counts = FleetHealth::CountsNow();
    for (std::size_t state = 0; state < counts.size(); ++state)
      sample.healthPairs.emplace_back(HealthStateName(static_cast<EHealthState>(state)), counts[state]);
    if (auto node = Node()) {
      sample.node = node->Id();
      sample.nodesAlive = node->NodesAlive();
      sample.runsMaintenance = node->RunsMaintenance();
    }
    return sample;
  });
  FHttpServer = std::make_unique<host::THttpServer>(*FMetricsEndpoint, events, aOptions.http);
  FHttpServer->SetPort(std::to_string(kDefaultPort));
}

TServerDataModule::~TServerDataModule() {
  WriteDebugLine(0, "TServerDataModule.DataModuleDestroy");
  StopVLMServer(false);
  // No request reaches the endpoint any more once the listener is shut down; answers
  // still on their way go to connections that are already closed.
  FHttpServer->Shutdown();
  FServerModule.reset();
  FHttpServer.reset();
}

// ---------------------------------------------------------------------------------------
// Start and stop

std::string TServerDataModule::StartVLMServer(bool aRestart) {
  std::lock_guard lock(FStartStop);
  return DoStart(aRestart);
}

void TServerDataModule::StopVLMServer(bool aRestart) {
  std::lock_guard lock(FStartStop);
  DoStop(aRestart);
}

std::string TServerDataModule::RestartFromCall(const svc::CallContext&) {
  // A second restart while one runs would wait for the first, which waits for the calls
  // in flight, this one included: refuse it instead.
  std::unique_lock lock(FStartStop, std::try_to_lock);
  if (!lock.owns_lock()) throw std::runtime_error("The server is already being restarted or stopped");
  return DoStart(true);
}

std::string TServerDataModule::DoStart(bool aRestart) {
  WriteDebugLine(0, kStartName);
  SetStartupMsgSafely({});
  WriteDebugLine(0, "TServerDataModule.StartVLMServer - stopping...");
  DoStop(aRestart);
  WriteDebugLine(0, "TServerDataModule.StartVLMServer - stopped");

  std::string result;
  std::string port;
  [&] {
    WriteDebugLine(0, "TServerDataModule.StartVLMServer - getting settings...");
    try {
      FSettings = TServiceSettings::LoadSettings();
      auto life = TServiceSettings::ReadInt(kTestSessionLifeSetting);
      FSessionLifeSecs = life && *life > 0 ? *life : kSessionLifeSecs;
      FHttpLimits = HttpLimitsFromSettings();
      FClientAddressRules = host::ClientAddressRulesFromSettings();
      FMetricsEndpoint->SetAccess(host::MetricsAccessFromSettings());
    } catch (const std::exception& e) {
      result = fmt::format("Unable to read the service settings: {}", e.what());
      WriteDebugLine(4, result);
      return;
    }

    WriteDebugLine(0, "TServerDataModule.StartVLMServer - TLS certificate...");
    try {
      LoadTlsIdentity();
    } catch (const std::exception& e) {
      result = fmt::format("Unable to use the TLS certificate: {}", e.what());
      WriteDebugLine(4, result);
      return;
    }

    for (const auto& unit : host::StoresToConnect()) {
      if (!unit.trace.empty()) WriteDebugLine(0, unit.trace);
      std::string error;
      try {
        if (unit.connect)
          unit.connect(error);
        else
          error = ConnectSessions();
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (!error.empty()) {
        result = fmt::format(fmt::runtime(unit.failure), error);
        WriteDebugLine(4, result);
        return;
      }
    }

    if (FSharedSessions) {
      WriteDebugLine(0, "TServerDataModule.StartVLMServer - node...");
      if (std::string error = JoinNodes(); !error.empty()) {
        result = fmt::format("Unable to join the service nodes: {}", error);
        WriteDebugLine(4, result);
        return;
      }
    }

    WriteDebugLine(0, "TServerDataModule.StartVLMServer - modules...");
    try {
      CreateModules();
    } catch (const std::exception& e) {
      result = fmt::format("Unable to create the remote functions: {}", e.what());
      WriteDebugLine(4, result);
      return;
    }

    WriteDebugLine(0, "TServerDataModule.StartVLMServer - starting to listen...");
    try {
      port = std::to_string(FSettings.Port);
      FHttpServer->SetPort(port);
      LogServerStatus(ESL_Info, "HTTP port " + port);
      StartListening();
      LogServerStatus(ESL_Info, "Server started");
    } catch (const std::exception& e) {
      result = fmt::format("Exception raised attempting to start listening: {}", e.what());
      WriteDebugLine(4, result);
      StopListening(false);
    }
  }();

  if (!result.empty()) {
    WriteDebugTriple(3, kStartName, "Failed", result);
    SetStartupMsgSafely(fmt::format("Service FAILED to start: {}", result));
  } else {
    WriteDebugPair(0, kStartName, "Started");
    FRunning = true;
    auto stored = SetStartupMsgSafely("HTTP port " + port);
    LogServerStatus(ESL_Info, stored);
  }
  return result;
}

void TServerDataModule::DoStop(bool aRestart) {
  WriteDebugPair(0, "TServerDataModule.StopVLMServer", aRestart ? "-1" : "0");
  // A backup running in a call would hold the stop up for the whole copy.
  TDatabaseBackup::RequestStop();
  StopListening(aRestart);
  // After a failed start the reason stays the start-up message: only a server that ran
  // reports that it stopped.
  if (std::exchange(FRunning, false)) SetStartupMsgSafely("Service stopped");

  // Sessions close with the server; their close events still find the session store.
  FServerModule->CloseAllSessions();

  FreeModules();
  FSharedSessions = false;
  FSessions.reset();
  {
    std::lock_guard lock(FNodeLock);
    FNode.reset();
  }
  for (auto disconnect : host::StoresToDisconnect()) disconnect();
}

std::string TServerDataModule::ConnectSessions() {
  FSessions = std::make_unique<TDBSessions>();
  std::string error = FSessions->Connect(true);
  if (!error.empty()) return error;
  // A shared table keeps the sessions of the other nodes (and this node's, for a start
  // after a crash or a restart).
  FSharedSessions = FSessions->IsPostgreSQL();
  if (!FSharedSessions) FSessions->DeleteAllSessions();
  return {};
}

std::string TServerDataModule::JoinNodes() {
  try {
    auto node = std::make_shared<TServiceNode>(ConfiguredNodeId(FSettings.Port));
    WriteDebugPair(0, "TServerDataModule.StartVLMServer - node", node->Id());
    std::lock_guard lock(FNodeLock);
    FNode = std::move(node);
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

std::shared_ptr<TServiceNode> TServerDataModule::Node() const {
  std::lock_guard lock(FNodeLock);
  return FNode;
}

void TServerDataModule::LoadTlsIdentity() {
  // Read at every start, so that a replaced certificate takes effect with a restart.
  host::TTlsIdentity identity = host::TlsIdentityFromSettings(ServiceDataFolder());
  if (identity.created)
    WriteDebugPair(1, "TServerDataModule.StartVLMServer - created a self-signed TLS certificate",
                   identity.certificateFile.string());
  WriteDebugTriple(1, "TServerDataModule.StartVLMServer - TLS certificate SHA-256 fingerprint", identity.fingerprint,
                   identity.certificateFile.string());
  FHttpServer->SetTlsContext(std::move(identity.context));
  std::lock_guard lock(FTlsLock);
  FTlsFingerprint = std::move(identity.fingerprint);
  FTlsCertificateFile = identity.certificateFile.string();
}

std::string TServerDataModule::TlsFingerprint() const {
  std::lock_guard lock(FTlsLock);
  return FTlsFingerprint;
}

std::string TServerDataModule::TlsCertificateFile() const {
  std::lock_guard lock(FTlsLock);
  return FTlsCertificateFile;
}

void TServerDataModule::CreateModules() {
  FGroup = std::make_unique<TFunctionGroup>();
  FWebDM = std::make_unique<TWebDataModule>();
  for (const auto& unit : host::ModulesToCreate()) {
    auto module = unit.create(*this);
    module->Init(*this);
    FModules.emplace_back(unit.freeRank, std::move(module));
  }
  for (auto& [name, function] : FGroup->functions) {
    function.noLogin = FGroup->noLogin.contains(name);
    function.adminOnly = FGroup->adminOnly.contains(name);
  }
  std::function<bool()> mayRun;
  if (auto node = Node()) mayRun = [node] { return node->ConfirmMaintenance(); };
  FMaintenance = std::make_unique<TMaintenance>(FSettings, TMaintenanceClock{}, std::move(mayRun));
  FWebhooks = TWebhookSender::FromServiceSettings();
  TFleetHealthMonitor::TOnChange notify;
  if (FWebhooks)
    notify = [sender = FWebhooks.get()](const FleetHealthStructRecord& aNow, std::string_view aPrevious) {
      sender->Notify(TWebhookSender::ChangeBody(aNow, aPrevious));
    };
  // Of the nodes on one database, the one that runs the maintenance reports the changes.
  TFleetHealthMonitor::TMayReport mayReport;
  if (auto node = Node()) mayReport = [node] { return node->RunsMaintenance(); };
  FFleetHealth = std::make_unique<TFleetHealthMonitor>(std::move(notify), std::move(mayReport));
}

void TServerDataModule::FreeModules() {
  FMaintenance.reset();
  FFleetHealth.reset();
  FWebhooks.reset();
  FWebDM.reset();
  // The handlers of the group point into the modules: retire the group first. The group
  // before it is no longer used by anything.
  FRetiredGroup = std::move(FGroup);
  std::stable_sort(FModules.begin(), FModules.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [rank, module] : FModules) module.reset();
  FModules.clear();
}

void TServerDataModule::StartListening() {
  if (FHttpServer->Listening()) return;
  FServerModule->Sessions().SetLifeTime(std::chrono::seconds(FSessionLifeSecs));
  FServerModule->Open();
  FHttpServer->SetLimits(FHttpLimits);
  FHttpServer->SetClientAddressRules(FClientAddressRules);
  FHttpServer->Listen();
  WriteDebugTriple(0, "TServerDataModule.StartVLMServer - connection caps (in all, per address)",
                   std::to_string(FHttpServer->MaxConnections()),
                   std::to_string(FHttpServer->MaxConnectionsPerAddress()));
  if (!FClientAddressRules.Empty())
    WriteDebugTriple(0,
                     "TServerDataModule.StartVLMServer - client addresses taken from (PROXY protocol, X-Forwarded-For)",
                     TServiceSettings::ReadText(host::kProxyProtocolFromSetting).value_or(""),
                     TServiceSettings::ReadText(host::kForwardedFromSetting).value_or(""));
}

host::THttpLimits TServerDataModule::HttpLimitsFromSettings() const {
  host::THttpLimits limits{FHttpOptions.maxConnections, FHttpOptions.maxConnectionsPerAddress,
                           FHttpOptions.headerTimeout};
  if (auto total = TServiceSettings::ReadInt(kMaxConnectionsSetting); total && *total > 0)
    limits.maxConnections = static_cast<std::size_t>(*total);
  if (auto perAddress = TServiceSettings::ReadInt(kMaxConnectionsPerAddressSetting); perAddress && *perAddress > 0)
    limits.maxConnectionsPerAddress = static_cast<std::size_t>(*perAddress);
  if (auto deadline = TServiceSettings::ReadInt(kTestHeaderDeadlineSetting); deadline && *deadline > 0)
    limits.headerTimeout = std::chrono::seconds(*deadline);
  return limits;
}

void TServerDataModule::StopListening(bool aRestart) {
  const auto wait = StopWait(aRestart);
  // Calls not yet started are answered at once; then the listener and the connections
  // go, and the calls in flight end before anything they use is freed.
  FServerModule->Suspend();
  FHttpServer->StopListen(wait);
  FServerModule->Close(wait);
}

bool TServerDataModule::Listening() const { return FHttpServer->Listening(); }

std::string TServerDataModule::ListenAddresses() const { return FHttpServer->ListenAddresses(); }

std::string TServerDataModule::LastListenError() const { return FHttpServer->LastListenError(); }

void TServerDataModule::SetListenObserver(std::function<void(bool, const std::string&)> aObserver) {
  std::lock_guard lock(FObserverLock);
  FListenObserver = std::move(aObserver);
}

void TServerDataModule::NoteListener(bool aListening, const std::string& aText) {
  std::lock_guard lock(FObserverLock);
  if (FListenObserver) FListenObserver(aListening, aText);
}

// ---------------------------------------------------------------------------------------
// What the modules use

ConfigStructRecord TServerDataModule::ServiceConfig(bool aRuntime) {
  WriteDebugLine(0, "TServerDataModule.ServiceConfig");
  // Without Runtime the answer is what the settings file holds now, so that a client
  // that saved with SetConfig reads back what it saved and not the values of the last
  // start; those are in force until the next start and are answered with Runtime.
  if (!aRuntime) return TServiceSettings::LoadSettings();
  ConfigStructRecord config;
  config.MaxThreads = static_cast<std::int32_t>(FServerModule->WorkerCount());
  const auto port = FHttpServer->Port();
  std::int32_t value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  config.Port = ec == std::errc() && ptr == port.data() + port.size() ? value : kDefaultPort;
  config.MaxSessions = FSettings.MaxSessions;
  config.DoDBBackup = FSettings.DoDBBackup;
  config.BackupStartTimeSecs = FSettings.BackupStartTimeSecs;
  config.BackupEndTimeSecs = FSettings.BackupEndTimeSecs;
  config.DeleteOlderThanDays = FSettings.DeleteOlderThanDays;
  config.DeleteStartTimeSecs = FSettings.DeleteStartTimeSecs;
  config.DeleteEndTimeSecs = FSettings.DeleteEndTimeSecs;
  config.LastDBPruneTime = 0;
  config.LastDBBackupTime = 0;
  return config;
}

bool TServerDataModule::SetServiceConfig(const ConfigStructRecord& aNewConfig) {
  WriteDebugLine(0, "TServerDataModule.SetServiceConfig");
  TServiceSettings::SaveSettings(aNewConfig);
  return true;
}

bool TServerDataModule::IsLoggedIn(const svc::CallContext& aCall, bool aRaiseException) {
  bool loggedIn = aCall.session && !aCall.session->Value(svc::kSessionUsername).empty();
  // A login on another node reaches this node's copy of the session here.
  if (!loggedIn && aCall.session && FSharedSessions) loggedIn = LoginOfSharedSession(*aCall.session);
  if (!loggedIn && aRaiseException) throw EVLMNotLoggedIn();
  return loggedIn;
}

TDBSessions& TServerDataModule::Sessions() {
  if (!FSessions) throw std::runtime_error("The sessions database is not connected");
  return *FSessions;
}

void TServerDataModule::Register(std::string aName, svc::Access aAccess, svc::Handler aHandler) {
  if (!FGroup) throw std::logic_error("Functions are registered only while the server starts");
  if (aAccess == svc::Access::NoLogin) FGroup->noLogin.insert(aName);
  if (aAccess == svc::Access::AdminOnly) FGroup->adminOnly.insert(aName);
  auto [it, inserted] = FGroup->functions.try_emplace(std::move(aName));
  if (!inserted) {
    WriteDebugPair(3, "TServerDataModule.Register, function registered twice", it->first);
    return;
  }
  it->second.handler = std::move(aHandler);
}

std::vector<std::string> TServerDataModule::NoLoginNames() const {
  return FGroup ? std::vector<std::string>(FGroup->noLogin.begin(), FGroup->noLogin.end()) : std::vector<std::string>();
}

std::vector<std::string> TServerDataModule::AdminOnlyNames() const {
  return FGroup ? std::vector<std::string>(FGroup->adminOnly.begin(), FGroup->adminOnly.end())
                : std::vector<std::string>();
}

void TServerDataModule::FunctionGroupBeforeExecute(const svc::CallContext& aCall) {
  const TFunction* function = nullptr;
  if (FGroup) {
    auto it = FGroup->functions.find(std::string_view(aCall.method));
    if (it != FGroup->functions.end()) function = &it->second;
  }
  const bool noLogin = function ? function->noLogin : FGroup && FGroup->noLogin.contains(aCall.method);
  const bool adminOnly = function ? function->adminOnly : FGroup && FGroup->adminOnly.contains(aCall.method);
  if (!noLogin) IsLoggedIn(aCall, true);
  if (adminOnly) {
    IsLoggedIn(aCall, true);
    if (aCall.session->Value(svc::kSessionRoles) != kAdminRole) throw EVLMAdminOnly(aCall.method);
  }
}

// ---------------------------------------------------------------------------------------
// The endpoint's events

rpc::Value TServerDataModule::Execute(svc::CallContext& aCall) {
  // Changes and logins go to the audit trail with the answer or the failure; an answer
  // made later (CallContext::AnswerLater) is counted and recorded when it is made.
  struct TDispatched {
    explicit TDispatched(const svc::CallContext& aCall) : audited(aCall) { meter.emplace(aCall.method); }
    rpc::Value Answered(rpc::Value aResult) {
      meter->Succeeded();
      return audited.Answered(std::move(aResult));
    }
    void Failed(const std::exception& aFailure) {
      meter->Failed(aFailure);
      audited.Failed(aFailure.what());
    }
    host::TAuditedCall audited;
    std::optional<metrics::TCallMeter> meter;  // counts the call when it goes
  };
  auto dispatched = std::make_shared<TDispatched>(aCall);
  try {
    FunctionGroupBeforeExecute(aCall);
    auto it = FGroup->functions.find(std::string_view(aCall.method));
    if (it == FGroup->functions.end()) throw std::runtime_error(fmt::format("Function \"{}\" not found", aCall.method));
    // The handler lives in the group, which outlives this call even when the call
    // restarts the server.
    rpc::Value result = it->second.handler(aCall);
    if (aCall.AnsweredLater()) {
      aCall.ThenLater([dispatched](const svc::CallContext::Outcome& aInner) {
        // Counted before the answer goes, as an answer made at once is.
        try {
          rpc::Value answer = dispatched->Answered(aInner());
          dispatched->meter.reset();
          return answer;
        } catch (const std::exception& e) {
          dispatched->Failed(e);
          dispatched->meter.reset();
          throw;
        }
      });
      return result;
    }
    return dispatched->Answered(std::move(result));
  } catch (const std::exception& e) {
    dispatched->Failed(e);
    throw;
  }
}

bool TServerDataModule::RunsAtOnce(std::string_view aMethod) const {
  // Answered from constants: no store, no wait.
  if (aMethod == wire::fn::Version.name) return true;
  // Answered from the listing the users store keeps; only the first call after a change
  // of the profiles reads the rows (one short query under the store's lock). On a shared
  // PostgreSQL database the listing is read every time (another node may have changed the
  // rows) and a session may have to be looked up there: that waits on a worker.
  return aMethod == wire::fn::GetManagedProfiles.name && !FSharedSessions.load();
}

void TServerDataModule::SessionOpen(svc::Session& aSession) { Sessions().AddNewSession(aSession.ID()); }

void TServerDataModule::SessionClose(svc::Session& aSession) {
  try {
    if (FSessions) FSessions->DeleteSession(aSession.ID());
  } catch (const std::exception& e) {
    WriteDebugPair(3, "TServerDataModule.ServerModuleSessionClose", e.what());
  }
  aSession.SetValue(svc::kSessionRoles, {});
  aSession.SetValue(svc::kSessionUsername, {});
  aSession.SetValue(svc::kSessionIP, {});
}

void TServerDataModule::SessionsClosed(const std::vector<std::shared_ptr<svc::Session>>& aSessions) {
  // One statement for all rows instead of one per session. Shared sessions go on with
  // the other nodes (or this one once it runs again).
  try {
    if (FSessions && !FSharedSessions) FSessions->DeleteAllSessions();
  } catch (const std::exception& e) {
    WriteDebugPair(3, "TServerDataModule.ServerModuleSessionClose", e.what());
  }
  for (const auto& session : aSessions) {
    session->SetValue(svc::kSessionRoles, {});
    session->SetValue(svc::kSessionUsername, {});
    session->SetValue(svc::kSessionIP, {});
  }
}

std::shared_ptr<svc::Session> TServerDataModule::SessionLookUp(std::string_view aId) {
  auto found = Sessions().FindShared(aId);
  if (!found || found->IdleFor >= std::chrono::seconds(FSessionLifeSecs)) return nullptr;
  auto session = std::make_shared<svc::Session>(found->Session.SessionID);
  session->SetValue(svc::kSessionUsername, found->Session.Username);
  session->SetValue(svc::kSessionRoles, found->Session.Roles);
  session->SetValue(svc::kSessionIP, found->Session.IPAddress);
  return session;
}

bool TServerDataModule::LoginOfSharedSession(svc::Session& aSession) {
  try {
    auto found = Sessions().FindShared(aSession.ID());
    if (!found || found->Session.Username.empty()) return false;
    aSession.SetValue(svc::kSessionUsername, found->Session.Username);
    aSession.SetValue(svc::kSessionRoles, found->Session.Roles);
    aSession.SetValue(svc::kSessionIP, found->Session.IPAddress);
    return true;
  } catch (const std::exception& e) {
    WriteDebugPair(3, "TServerDataModule.LoginOfSharedSession", e.what());
    return false;
  }
}

std::vector<std::string> TServerDataModule::SessionsConfirm(const std::vector<std::string>& aHeld,
                                                            const std::vector<std::string>& aUsed) {
  // A row is left only by a node that died: its sessions are over once no node could
  // have held them past their life, whatever calls were not yet recorded.
  const auto staleAfter = std::chrono::seconds(FSessionLifeSecs) + 5 * host::kSharedSessionConfirmInterval;
  return Sessions().Confirm(aHeld, aUsed, staleAfter);
}

std::optional<std::chrono::milliseconds> TServerDataModule::SessionIdleFor(std::string_view aId) {
  auto found = Sessions().FindShared(aId);
  if (!found) return std::nullopt;
  return found->IdleFor;
}

std::string TServerDataModule::StatusPage() {
  TStatusPageData data;
  data.maxSessions = FSettings.MaxSessions;
  data.currentSessions = FSessions ? FSessions->CountWithUser() : 0;
  data.startupResult = TServiceSettings::GetStartupMsg();
  auto sessions = FServerModule->Sessions().Count();
  data.sessionsTotal = static_cast<std::int64_t>(sessions.total);
  data.sessionsLocked = static_cast<std::int64_t>(sessions.locked);
  data.sessionsUnlocked = static_cast<std::int64_t>(sessions.unlocked);
  auto counters = FHttpServer->Counters();
  data.connections = counters.connections;
  data.clientConnections = counters.clientConnections;
  data.serverConnections = counters.serverConnections;
  data.tlsFingerprint = TlsFingerprint();
  if (auto node = Node()) {
    data.node = node->Id();
    data.nodesAlive = node->NodesAlive();
    data.nodeAliveSeconds = kNodeAliveAge.count();
    data.runsMaintenance = node->RunsMaintenance();
  }
  return FWebDM ? FWebDM->Page(data) : TWebDataModule().Page(data);
}

// ---------------------------------------------------------------------------------------
// Listener events

void TServerDataModule::HttpServerListenStart() {
  WriteDebugLine(0, "TServerDataModule.HttpServerListenStart");
  NoteListener(true, FHttpServer->ListenAddresses());
}

void TServerDataModule::HttpServerListenStop() { WriteDebugLine(3, "TServerDataModule.HttpServerListenStop"); }

void TServerDataModule::HttpServerListenLost() {
  WriteDebugLine(3, "TServerDataModule.HttpServerListenLost");
  NoteListener(false, "listening was lost; trying again every 5 seconds");
}

void TServerDataModule::HttpServerListenError(host::ListenErrorKind aKind, const std::string& aMessage) {
  std::string_view text;
  switch (aKind) {
    case host::ListenErrorKind::ClientLimit:
      text = "TServerDataModule.HttpServerListenError EClientLimitReached/ERtcThreadLimitReached";
      break;
    case host::ListenErrorKind::Socket:
      text = "TServerDataModule.HttpServerListenError ERtcSocketError";
      break;
    case host::ListenErrorKind::Fatal:
      text = "TServerDataModule.HttpServerListenError ERtcFatalSockException";
      break;
    case host::ListenErrorKind::Other:
      text = "TServerDataModule.HttpServerListenError";
      break;
  }
  WriteDebugPair(3, text, aMessage);
  if (aKind == host::ListenErrorKind::Socket) NoteListener(false, aMessage + "; trying again every 5 seconds");
}

void TServerDataModule::HttpServerRestart() { WriteDebugLine(2, "TServerDataModule.HttpServerRestart"); }

void TServerDataModule::HttpServerException(const std::string& aMessage) {
  WriteDebugPair(3, "TServerDataModule.HttpServerException", aMessage);
}

void TServerDataModule::HttpServerInvalidRequest() { WriteDebugLine(3, "TServerDataModule.HttpServerInvalidRequest"); }

void TServerDataModule::HttpServerClientAddressUnreadable(const std::string& aWhat) {
  WriteDebugPair(ESL_Warning, "TServerDataModule.HttpServerClientAddressUnreadable", aWhat);
}

}  // namespace vlm
