/*
 * Serves the audit listing and turns the dates of a request into UTC date-times. ReadDateParam
 * reports an open end as nothing, and the handler puts the far limit of that side in its place, so
 * the store is always given two concrete bounds. A date that can't be read raises before the store
 * is asked.
 */
#include "service/functions/audit_module.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <stdexcept>
#include <string>

#include "model/json.h"
#include "model/wrappers.h"
#include "service/log/debug_log.h"
#include "service/stores/audit_store.h"

namespace vlm {

namespace fn = wire::fn;
namespace P = wire::param;
using svc::CallContext;

namespace {

// The far ends of an open range: before any entry, and after any clock.
constexpr TDateTime kOpenFrom = kMinDateTime;
constexpr TDateTime kOpenTo = 2958465.0;  // 9999-12-31
// The epoch milliseconds of the years 0100 to 9999, as date-times of the records reach.
constexpr std::int64_t kMinEpochMs = -59011459200000LL;
// This is the last millisecond of 9999-12-31, whereas kOpenTo is the start of that day.
constexpr std::int64_t kMaxEpochMs = 253402300799999LL;

}  // namespace

std::optional<TDateTime> ReadDateParam(const CallContext& aCall, wire::param::InstantParam aParam) {
  const std::string text = aCall.Arg(aParam);
  if (text.empty()) return std::nullopt;
  std::int64_t ms = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // Parsing stops at the first character that is no digit: "2024-03-05T14:07:00Z" yields 2024 with
  // text left over. Without the test of the end it would pass as 2024 milliseconds.
  const bool number = error == std::errc() && end == text.data() + text.size();
  if (number && ms == 0) return std::nullopt;
  // Digits alone are always milliseconds: "20240305" means 05:37:20.305 on 1970-01-01, not a day
  // in March. A number outside the range goes on to the exception.
  if (number && ms >= kMinEpochMs && ms <= kMaxEpochMs) return UnixMsToDateTime(ms);
  // The parser answers in local time, hence the conversion back to UTC.
  if (!number)
    if (const auto local = ParseISO8601ToLocal(text)) return LocalToUTC(*local);
  throw std::invalid_argument(
      fmt::format("Invalid {}: not a date-time of the years 100 to 9999 (epoch milliseconds or ISO 8601, e.g. "
                  "2024-03-05T14:07:00Z)",
                  aParam.name));
}

namespace {
const auto kAuditFunctions = std::to_array<svc::FunctionRow<TAuditDataModule>>({
    {fn::GetAudit, &TAuditDataModule::F_GetAuditExecute},
});
}  // namespace

void TAuditDataModule::Init(svc::FunctionRegistry& aRegistry) { svc::RegisterTable(aRegistry, this, kAuditFunctions); }

rpc::Value TAuditDataModule::F_GetAuditExecute(CallContext& aCall) {
  WriteDebugSession(aCall.LogSessionID(), ESL_Debug, "TAuditDataModule.F_GetAuditExecute");
  const TDateTime from = ReadDateParam(aCall, P::FromDate).value_or(kOpenFrom);
  const TDateTime to = ReadDateParam(aCall, P::ToDate).value_or(kOpenTo);
  return ToJSON(TDBAudit2::Get(from, to, aCall.Arg(P::User), aCall.Arg(P::MaxRecords)));
}

}  // namespace vlm
