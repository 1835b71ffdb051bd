/*
 * Answers the remote calls for the run history, the status log and the configuration. Each
 * module's Init hands a table of contract entries and member handlers to the registry, and the
 * server core checks access before a handler runs, so the handlers make no access check
 * themselves. A handler reads its typed parameters, refuses time units and levels out of range,
 * and passes the rest to a static store or to the server core. Results mostly return as a value,
 * but AddHistory and GetHistory answer through the call context and return a null that is not
 * their answer.
 */
#include "service/functions/history_status_config_modules.h"

#include <fmt/format.h>

#include <array>
#include <stdexcept>
#include <string_view>

#include "common/datetime.h"
#include "model/json.h"
#include "model/service_settings.h"
#include "model/wrappers.h"
#include "service/log/debug_log.h"
#include "service/stores/fleet_health.h"
#include "service/stores/history_store.h"
#include "service/stores/status_store.h"

namespace vlm {

namespace fn = wire::fn;
namespace P = wire::param;
using svc::CallContext;

namespace {

// The time unit of a recent window (TimeType); refused before it can reach a statement.
ETimeLevel ReadTimeType(const CallContext& aCall) {
  const std::int32_t value = aCall.Arg(P::TimeType);
  // The check comes before the cast because static_cast would turn any integer into an ETimeLevel.
  // With units 0 to 3, a 3 passes as days while 4 and -1 throw. A new unit needs both this bound
  // and the message changed.
  if (value < ETL_Seconds || value > ETL_Days)
    throw std::invalid_argument(fmt::format("Invalid TimeType: {} (0 seconds, 1 minutes, 2 hours, 3 days)", value));
  return static_cast<ETimeLevel>(value);
}

// A status level parameter (StatusLevel, MinLevel, MaxLevel).
EStatusLevels ReadLevel(const CallContext& aCall, wire::param::IntegerParam aParam) {
  const std::int32_t value = aCall.Arg(aParam);
  // Three parameters share this check, so the message takes its name from aParam: MinLevel 7 gives
  // "Invalid MinLevel: 7 (0 debug to 4 critical)".
  if (value < ESL_Debug || value > ESL_Critical)
    throw std::invalid_argument(fmt::format("Invalid {}: {} (0 debug to 4 critical)", aParam.name, value));
  return static_cast<EStatusLevels>(value);
}

}  // namespace

// ---- run history ----

namespace {
// The name callers use and the access come from the contract entry, not from the method, so
// GetUserNames reaches F_GetUsernamesExecute. AddHistory and the two name lists are open to any
// logged-in user; the other three are for administrators.
const auto kHistoryFunctions = std::to_array<svc::FunctionRow<THistoryDataModule>>({
    {fn::AddHistory, &THistoryDataModule::F_AddHistoryExecute},
    {fn::DeleteHistory, &THistoryDataModule::F_DeleteHistoryExecute},
    {fn::GetHistory, &THistoryDataModule::F_GetHistoryExecute},
    {fn::GetUserNames, &THistoryDataModule::F_GetUsernamesExecute},
    {fn::GetProfileNames, &THistoryDataModule::F_GetProfileNamesExecute},
    {fn::GetFleetHealth, &THistoryDataModule::F_GetFleetHealthExecute},
});
}  // namespace

void THistoryDataModule::Init(svc::FunctionRegistry& aRegistry) {
  // The registered handlers keep a plain pointer to this module, so it must stay alive for as long
  // as they can be called.
  svc::RegisterTable(aRegistry, this, kHistoryFunctions);
}

rpc::Value THistoryDataModule::F_AddHistoryExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "THistoryDataModule.F_AddHistoryExecute");
  // Parsed while the call is at hand, then moved into the callback, which therefore holds no
  // reference to this handler's locals.
  auto details = FromJSON<HistoryStruct>(aCall.Arg(P::Details));
  // The worker is free while the row waits for its commit; the answer goes once the row
  // is stored.
  aCall.AnswerLater([details = std::move(details)](CallContext::Completion aDone) {
    TDBHistory2::AddHistory(details, [done = std::move(aDone)](TOutcome<std::string> aStored) {
      // The outcome is handed on unopened: stored() runs only when the completion calls this inner
      // function, so anything it raises surfaces there.
      done([stored = std::move(aStored)] { return rpc::Value(stored()); });
    });
  });
  return nullptr;
}

rpc::Value THistoryDataModule::F_GetHistoryExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "THistoryDataModule.F_GetHistoryExecute");
  // Read before the answer is begun, so a bad unit throws while nothing of the listing has been
  // written.
  const ETimeLevel timeType = ReadTimeType(aCall);
  // The listing goes into the answer as it is read, escaped for the text it travels in.
  aCall.AnswerJSONText([&](std::string& aOut) {
    // The lambda captures the call and timeType by reference, so it may run only while this
    // handler is active, unlike the callback in F_AddHistoryExecute, which owns its data.
    TDBHistory2::AppendHistoryJSON(aOut, true, aCall.Arg(P::Limit), aCall.Arg(P::TimeOffSet), timeType,
                                   aCall.Arg(P::LoginUsername), aCall.Arg(P::Profilename));
  });
  return nullptr;
}

rpc::Value THistoryDataModule::F_DeleteHistoryExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "THistoryDataModule.F_DeleteHistoryExecute");
  // Checked first, so an invalid unit throws before any row is deleted.
  const ETimeLevel timeType = ReadTimeType(aCall);
  TDBHistory2::DeleteHistory(aCall.Arg(P::TimeOffSet), timeType, aCall.Arg(P::LoginUsername), aCall.Arg(P::Profilename),
                             false);
  return nullptr;
}

rpc::Value THistoryDataModule::F_GetUsernamesExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "THistoryDataModule.F_GetUsernamesExecute");
  return ToJSON(TDBHistory2::GetUserNames());
}

rpc::Value THistoryDataModule::F_GetProfileNamesExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "THistoryDataModule.F_GetProfileNamesExecute");
  return ToJSON(TDBHistory2::GetProfileNames());
}

rpc::Value THistoryDataModule::F_GetFleetHealthExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "THistoryDataModule.F_GetFleetHealthExecute");
  // On a shared database the runs the other nodes stored count too.
  FleetHealth::CatchUp();
  // The time is taken after the catch-up has returned, so the listing is measured against a moment
  // no earlier than the runs just read in.
  return ToJSON(FleetHealth::Tracker().Listing(NowUTC(), aCall.Arg(P::MaxRecords)));
}

// ---- status log ----

namespace {
const auto kStatusFunctions = std::to_array<svc::FunctionRow<TStatusDataModule>>({
    {fn::AddStatus, &TStatusDataModule::F_AddStatusExecute},
    {fn::DeleteStatus, &TStatusDataModule::F_DeleteStatusExecute},
    {fn::GetStatus, &TStatusDataModule::F_GetStatusExecute},
});
}  // namespace

void TStatusDataModule::Init(svc::FunctionRegistry& aRegistry) {
  svc::RegisterTable(aRegistry, this, kStatusFunctions);
}

rpc::Value TStatusDataModule::F_AddStatusExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "TStatusDataModule.F_AddStatusExecute");
  const EStatusLevels level = ReadLevel(aCall, P::StatusLevel);
  return TDBStatus2::AddStatus(level, aCall.Arg(P::StatusMessage));
}

rpc::Value TStatusDataModule::F_GetStatusExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "TStatusDataModule.F_GetStatusExecute");
  const ETimeLevel timeType = ReadTimeType(aCall);
  // Each bound is checked only against the range 0 to 4; the two are not compared with each other
  // here.
  const EStatusLevels minLevel = ReadLevel(aCall, P::MinLevel);
  const EStatusLevels maxLevel = ReadLevel(aCall, P::MaxLevel);
  return ToJSON(TDBStatus2::Get(aCall.Arg(P::Limit), aCall.Arg(P::TimeOffSet), timeType, minLevel, maxLevel));
}

rpc::Value TStatusDataModule::F_DeleteStatusExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "TStatusDataModule.F_DeleteStatusExecute");
  const ETimeLevel timeType = ReadTimeType(aCall);
  // Amount and unit travel separately: TimeOffSet 7 with TimeType 3 reaches the store as 7 and
  // ETL_Days.
  TDBStatus2::DeleteExpiredStatus(aCall.Arg(P::TimeOffSet), timeType);
  return nullptr;
}

// ---- configuration ----

namespace {
// Reading the configuration needs only a login; changing it or restarting the service is reserved
// to administrators.
const auto kConfigFunctions = std::to_array<svc::FunctionRow<TConfigDataModule>>({
    {fn::GetConfig, &TConfigDataModule::F_GetConfigExecute},
    {fn::SetConfig, &TConfigDataModule::F_SetConfigExecute},
    {fn::RestartService, &TConfigDataModule::F_RestartServiceExecute},
});
}  // namespace

void TConfigDataModule::Init(svc::FunctionRegistry& aRegistry) {
  svc::RegisterTable(aRegistry, this, kConfigFunctions);
}

rpc::Value TConfigDataModule::F_GetConfigExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "TConfigDataModule.F_GetConfigExecute");
  ConfigStruct config;
  // The record is wrapped in a ConfigStruct so that the JSON has the shape F_SetConfigExecute
  // parses.
  config.Item = FServer.ServiceConfig(aCall.Arg(P::Runtime));
  return ToJSON(config);
}

rpc::Value TConfigDataModule::F_SetConfigExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "TConfigDataModule.F_SetConfigExecute");
  const auto config = FromJSON<ConfigStruct>(aCall.Arg(P::NewConfig));
  // Nothing is stored unless every value is in range.
  if (std::string error = TServiceSettings::ConfigRangeError(config.Item); !error.empty())
    throw std::invalid_argument(error);
  // Reached only with an empty range error. Port 70000, for instance, has already been refused by
  // a message that names every value out of range.
  return FServer.SetServiceConfig(config.Item);
}

rpc::Value TConfigDataModule::F_RestartServiceExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Warning, "TConfigDataModule.F_RestartServiceExecute");
  // The restart frees this module while the call is still running: nothing of it may be
  // touched once the server core has been asked.
  svc::IServerCore& server = FServer;
  // The answer is empty on success, else the failure text. Code added after this call must not use
  // FServer or any other member.
  return server.RestartFromCall(aCall);
}

}  // namespace vlm
