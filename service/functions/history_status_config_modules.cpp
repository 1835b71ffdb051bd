#include "service/functions/history_status_config_modules.h"

#include <fmt/format.h>

#include <stdexcept>
#include <string_view>

#include "model/json.h"
#include "model/service_settings.h"
#include "model/wrappers.h"
#include "service/log/debug_log.h"
#include "service/stores/history_store.h"
#include "service/stores/status_store.h"

namespace vlm {

using svc::Access;
using svc::CallContext;

namespace {

// The time unit of a recent window ("TimeType"); refused before it can reach a statement.
ETimeLevel ReadTimeType(const CallContext& aCall) {
  const std::int32_t value = aCall.params.Int("TimeType");
  if (value < ETL_Seconds || value > ETL_Days)
    throw std::invalid_argument(fmt::format("Invalid TimeType: {} (0 seconds, 1 minutes, 2 hours, 3 days)", value));
  return static_cast<ETimeLevel>(value);
}

// A status level parameter ("StatusLevel", "MinLevel", "MaxLevel").
EStatusLevels ReadLevel(const CallContext& aCall, std::string_view aName) {
  const std::int32_t value = aCall.params.Int(aName);
  if (value < ESL_Debug || value > ESL_Critical)
    throw std::invalid_argument(fmt::format("Invalid {}: {} (0 debug to 4 critical)", aName, value));
  return static_cast<EStatusLevels>(value);
}

}  // namespace

// ---- run history ----

const svc::FunctionRow<THistoryDataModule> THistoryDataModule::kFunctions[5] = {
    {"AddHistory", Access::LoggedIn, &THistoryDataModule::F_AddHistoryExecute},
    {"DeleteHistory", Access::AdminOnly, &THistoryDataModule::F_DeleteHistoryExecute},
    {"GetHistory", Access::AdminOnly, &THistoryDataModule::F_GetHistoryExecute},
    {"GetUserNames", Access::LoggedIn, &THistoryDataModule::F_GetUsernamesExecute},
    {"GetProfileNames", Access::LoggedIn, &THistoryDataModule::F_GetProfileNamesExecute},
};

void THistoryDataModule::Init(svc::FunctionRegistry& aRegistry) { svc::RegisterTable(aRegistry, this, kFunctions); }

rpc::Value THistoryDataModule::F_AddHistoryExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "THistoryDataModule.F_AddHistoryExecute");
  const auto details = FromJSON<HistoryStruct>(aCall.params.Text("Details"));
  return TDBHistory2::AddHistory(details);
}

rpc::Value THistoryDataModule::F_GetHistoryExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "THistoryDataModule.F_GetHistoryExecute");
  const ETimeLevel timeType = ReadTimeType(aCall);
  return ToJSON(TDBHistory2::GetHistory(aCall.params.Int64("Limit"), aCall.params.Int64("TimeOffSet"), timeType,
                                        aCall.params.Text("LoginUsername"), aCall.params.Text("Profilename")));
}

rpc::Value THistoryDataModule::F_DeleteHistoryExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "THistoryDataModule.F_DeleteHistoryExecute");
  const ETimeLevel timeType = ReadTimeType(aCall);
  TDBHistory2::DeleteHistory(aCall.params.Int64("TimeOffSet"), timeType, aCall.params.Text("LoginUsername"),
                             aCall.params.Text("Profilename"), false);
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

// ---- status log ----

const svc::FunctionRow<TStatusDataModule> TStatusDataModule::kFunctions[3] = {
    {"AddStatus", Access::AdminOnly, &TStatusDataModule::F_AddStatusExecute},
    {"DeleteStatus", Access::AdminOnly, &TStatusDataModule::F_DeleteStatusExecute},
    {"GetStatus", Access::AdminOnly, &TStatusDataModule::F_GetStatusExecute},
};

void TStatusDataModule::Init(svc::FunctionRegistry& aRegistry) { svc::RegisterTable(aRegistry, this, kFunctions); }

rpc::Value TStatusDataModule::F_AddStatusExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "TStatusDataModule.F_AddStatusExecute");
  const EStatusLevels level = ReadLevel(aCall, "StatusLevel");
  return TDBStatus2::AddStatus(level, aCall.params.Text("StatusMessage"));
}

rpc::Value TStatusDataModule::F_GetStatusExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "TStatusDataModule.F_GetStatusExecute");
  const ETimeLevel timeType = ReadTimeType(aCall);
  const EStatusLevels minLevel = ReadLevel(aCall, "MinLevel");
  const EStatusLevels maxLevel = ReadLevel(aCall, "MaxLevel");
  return ToJSON(
      TDBStatus2::Get(aCall.params.Int64("Limit"), aCall.params.Int64("TimeOffSet"), timeType, minLevel, maxLevel));
}

rpc::Value TStatusDataModule::F_DeleteStatusExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "TStatusDataModule.F_DeleteStatusExecute");
  const ETimeLevel timeType = ReadTimeType(aCall);
  TDBStatus2::DeleteExpiredStatus(aCall.params.Int64("TimeOffSet"), timeType);
  return nullptr;
}

// ---- configuration ----

const svc::FunctionRow<TConfigDataModule> TConfigDataModule::kFunctions[3] = {
    {"GetConfig", Access::LoggedIn, &TConfigDataModule::F_GetConfigExecute},
    {"SetConfig", Access::AdminOnly, &TConfigDataModule::F_SetConfigExecute},
    {"RestartService", Access::AdminOnly, &TConfigDataModule::F_RestartServiceExecute},
};

void TConfigDataModule::Init(svc::FunctionRegistry& aRegistry) { svc::RegisterTable(aRegistry, this, kFunctions); }

rpc::Value TConfigDataModule::F_GetConfigExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "TConfigDataModule.F_GetConfigExecute");
  ConfigStruct config;
  config.Item = FServer.ServiceConfig(aCall.params.Boolean("Runtime"));
  return ToJSON(config);
}

rpc::Value TConfigDataModule::F_SetConfigExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "TConfigDataModule.F_SetConfigExecute");
  const auto config = FromJSON<ConfigStruct>(aCall.params.Text("NewConfig"));
  // Nothing is stored unless every value is in range.
  if (std::string error = TServiceSettings::ConfigRangeError(config.Item); !error.empty())
    throw std::invalid_argument(error);
  return FServer.SetServiceConfig(config.Item);
}

rpc::Value TConfigDataModule::F_RestartServiceExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Warning, "TConfigDataModule.F_RestartServiceExecute");
  // The restart frees this module while the call is still running: nothing of it may be
  // touched once the server core has been asked.
  svc::IServerCore& server = FServer;
  return server.RestartFromCall(aCall);
}

}  // namespace vlm
