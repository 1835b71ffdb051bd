#include "service/stores/access_list_store.h"

#include <fmt/format.h>

#include <exception>

#include "common/text.h"
#include "model/errors.h"
#include "model/records.h"
#include "service/log/debug_log.h"
#include "service/stores/status_store.h"

namespace vlm {

bool AccessPatternMatches(std::string_view aPattern, std::string_view aText) noexcept {
  if (aPattern.size() > aText.size()) return false;
  for (size_t i = 0; i < aPattern.size(); ++i)
    if (LowerASCII(aPattern[i]) != LowerASCII(aText[i])) return false;
  return true;
}

TDBAccessList::TDBAccessList(std::string_view aFileName, const TAccessListTable& aTable)
    : TDBBase(aFileName), FTable(aTable) {}

std::string TDBAccessList::ConnectTable(bool aCreateTables) {
  std::string error = TDBBase::Connect(aCreateTables);
  if (error.empty() && (aCreateTables || FCreateTables)) {
    try {
      Execute(FTable.CreateSQL, {}, false);
    } catch (const std::exception& e) {
      // Without its table the store cannot answer anything: the start must not go on.
      LogFailure(fmt::format("{}.Connect", FTable.ClassName), e);
      error = e.what();
    }
  }
  return error;
}

bool TDBAccessList::ScanPatterns(bool aAllowed, bool aStarMatchesAll, std::string_view aText, bool& aReadAny,
                                 std::string_view aOperation) {
  aReadAny = false;
  try {
    auto lock = Lock();
    TStatement& stmt = Cached(FTable.SelectByAllowed);
    TStatementUse use(stmt);
    stmt.BindInt(1, aAllowed ? 1 : 0);
    while (RetryStep(stmt) == SQLITE_ROW) {
      aReadAny = true;
      const std::string pattern = stmt.ColumnText(0);
      if ((aStarMatchesAll && pattern == "*") || AccessPatternMatches(pattern, aText)) return true;
    }
  } catch (const std::exception& e) {
    LogFailure(aOperation, e);
  }
  return false;
}

bool TDBAccessList::CanAccess(std::string_view aText, std::string_view aOperation) {
  if (aText.empty()) return true;
  bool readAny = false;
  if (!ScanPatterns(true, true, aText, readAny, aOperation)) return FTable.AdmitWithoutAllowPatterns && !readAny;
  return !ScanPatterns(false, false, aText, readAny, aOperation);
}

std::string TDBAccessList::AddPattern(std::string_view aPattern, bool aAllowed, std::string_view aOperation) {
  if (aPattern.empty()) {
    LogServerStatus(ESL_Error, fmt::format("{}: {}", aOperation, FTable.BlankMessage));
    return std::string(FTable.BlankMessage);
  }
  try {
    Execute(FTable.InsertSQL, {TDBValue(aPattern), TDBValue(aAllowed ? 1 : 0)});
    return {};
  } catch (const std::exception& e) {
    if (IsDBFailure(e, SQLITE_CONSTRAINT)) {
      std::string message = fmt::format(fmt::runtime(FTable.DuplicateFormat), aPattern);
      LogServerStatus(ESL_Error, fmt::format("{}: {}", aOperation, message));
      return message;
    }
    RaiseIfDiskFull(e);
    LogFailure(aOperation, e);
    return fmt::format("Error: {}", e.what());
  }
}

void TDBAccessList::DeletePattern(std::string_view aPattern, std::string_view aOperation) {
  try {
    Execute(FTable.DeleteSQL, {TDBValue(aPattern)});
  } catch (const std::exception& e) {
    LogFailure(aOperation, e);
    throw;
  }
}

std::vector<TAccessPattern> TDBAccessList::GetPatterns(std::string_view aOperation) {
  std::vector<TAccessPattern> result;
  try {
    Query(FTable.SelectAll, {}, [&](const TStatement& row) {
      result.push_back({row.ColumnText(0), row.ColumnInt64(1) != 0});
    });
  } catch (const std::exception& e) {
    LogFailure(aOperation, e);
    throw;
  }
  return result;
}

}  // namespace vlm
