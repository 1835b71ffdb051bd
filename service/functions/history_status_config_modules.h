// The remote functions of the run history (backup clients report their runs, the console
// lists and deletes them), of the status log (administrators read, add and clear the
// service's own events) and of the service configuration (read the loaded or live
// configuration, store a new one, restart the server in place).
//
// Each handler reads its parameters, calls one store or server-core operation and
// answers one value; record parameters and list results travel as JSON texts. Time
// units and status levels outside their ranges are refused before any store is asked.
#pragma once

#include "service/functions/function_table.h"

namespace vlm {

class THistoryDataModule : public svc::FunctionModule {
 public:
  THistoryDataModule() = default;
  explicit THistoryDataModule(svc::IServerCore&) {}

  void Init(svc::FunctionRegistry& aRegistry) override;

  // "Details": the JSON of one HistoryStruct. Answers empty, or "Error: %s".
  rpc::Value F_AddHistoryExecute(svc::CallContext& aCall);
  // "Limit", "TimeOffSet", "TimeType", "LoginUsername", "Profilename": the JSON of a
  // HistoryArray of the recent window (capped lists end in the limit marker row).
  rpc::Value F_GetHistoryExecute(svc::CallContext& aCall);
  // "TimeOffSet", "TimeType", "LoginUsername", "Profilename": removes the runs of the
  // recent window that match; answers null.
  rpc::Value F_DeleteHistoryExecute(svc::CallContext& aCall);
  // The JSON of a UserArray / ProfileArray of the distinct names in the history.
  rpc::Value F_GetUsernamesExecute(svc::CallContext& aCall);
  rpc::Value F_GetProfileNamesExecute(svc::CallContext& aCall);
  // "MaxRecords": the JSON of a FleetHealthArray, every computer and profile pair of the
  // history with its health now (capped lists end in the limit marker entry).
  rpc::Value F_GetFleetHealthExecute(svc::CallContext& aCall);
};

class TStatusDataModule : public svc::FunctionModule {
 public:
  TStatusDataModule() = default;
  explicit TStatusDataModule(svc::IServerCore&) {}

  void Init(svc::FunctionRegistry& aRegistry) override;

  // "StatusLevel", "StatusMessage": answers empty, or the store's failure message.
  rpc::Value F_AddStatusExecute(svc::CallContext& aCall);
  // "Limit", "TimeOffSet", "TimeType", "MinLevel", "MaxLevel": the JSON of a StatusArray.
  rpc::Value F_GetStatusExecute(svc::CallContext& aCall);
  // "TimeOffSet", "TimeType": removes the messages older than the amount; answers null.
  rpc::Value F_DeleteStatusExecute(svc::CallContext& aCall);
};

class TConfigDataModule : public svc::FunctionModule {
 public:
  explicit TConfigDataModule(svc::IServerCore& aServer) : FServer(aServer) {}

  void Init(svc::FunctionRegistry& aRegistry) override;

  // "Runtime": the JSON of a ConfigStruct: the settings loaded at the last start, or
  // (Runtime true) what the running server uses.
  rpc::Value F_GetConfigExecute(svc::CallContext& aCall);
  // "NewConfig": the JSON of a ConfigStruct, written to the settings for the next start;
  // answers true.
  rpc::Value F_SetConfigExecute(svc::CallContext& aCall);
  // Stops and starts the server in place; answers empty, or the start failure text.
  rpc::Value F_RestartServiceExecute(svc::CallContext& aCall);

 private:
  svc::IServerCore& FServer;
};

}  // namespace vlm
