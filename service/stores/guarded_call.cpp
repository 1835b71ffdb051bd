/*
 * Helpers for reporting a failed store operation: one writes an operation's message to the server
 * status, one recognises constraint failures, and one picks the most specific text a failure
 * carries.
 */
#include "service/stores/guarded_call.h"

#include <fmt/format.h>

#include "service/log/server_status.h"

namespace vlm {

void LogOperationMessage(std::string_view aOperation, std::string_view aMessage, EStatusLevels aLevel) {
  LogServerStatus(aLevel, fmt::format("{}: {}", aOperation, aMessage));
}

bool IsConstraintFailure(const std::exception& aFailure) noexcept { return IsDBFailure(aFailure, SQLITE_CONSTRAINT); }

std::string SQLiteMessageOf(const std::exception& aFailure) {
  if (const auto* dbFailure = dynamic_cast<const EDBError*>(&aFailure)) return dbFailure->SQLiteMessage();
  return aFailure.what();
}

}  // namespace vlm
