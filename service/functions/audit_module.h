// The function that reads the audit trail (GetAudit, administrators only): the entries
// of a time range, optionally of one user, as a JSON list like the other listings.
#pragma once

#include "common/datetime.h"
#include "service/functions/function_table.h"

#include <optional>
#include <string_view>

namespace vlm {

// A date-time parameter as UTC: epoch milliseconds (a number, or its digits as text) or
// an ISO 8601 date-time text; nothing for a missing, empty or 0 value (an open end).
// Raises std::invalid_argument for anything else.
std::optional<TDateTime> ReadDateParam(const svc::CallContext& aCall, wire::param::InstantParam aParam);

class TAuditDataModule : public svc::FunctionModule {
 public:
  TAuditDataModule() = default;
  explicit TAuditDataModule(svc::IServerCore&) {}

  void Init(svc::FunctionRegistry& aRegistry) override;

  // "FromDate", "ToDate" (open ends: from the first entry, up to now and later),
  // "User" (empty: everybody), "MaxRecords" (the cap of the list, below 1 none): the
  // JSON of an AuditArray in ascending time order; a capped list ends in the limit
  // marker entry.
  rpc::Value F_GetAuditExecute(svc::CallContext& aCall);
};

}  // namespace vlm
