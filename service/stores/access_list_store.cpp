/*
 * Keeps a table of prefix patterns and decides from it whether a text is admitted. The constructor
 * derives the SQL texts from the table description, ConnectTable creates the table, and CanAccess
 * asks ScanPatterns first for the allow rows and, once one matches, for the deny rows. These
 * operations run through GuardedCall, whose last argument settles what a failure turns into: a
 * logged false for a scan, a message for adding, a raised error for deleting and listing.
 */
#include "service/stores/access_list_store.h"

#include <fmt/format.h>

#include <exception>

#include "common/text.h"
#include "model/errors.h"
#include "model/records.h"
#include "service/log/debug_log.h"
#include "service/stores/guarded_call.h"
#include "service/stores/status_store.h"

namespace vlm {

bool AccessPatternMatches(std::string_view aPattern, std::string_view aText) noexcept {
  if (aPattern.size() > aText.size()) return false;
  for (size_t i = 0; i < aPattern.size(); ++i)
    if (LowerASCII(aPattern[i]) != LowerASCII(aText[i])) return false;
  return true;
}

// The SQL texts are built from FRows, so FRows must stay declared before them. FTable is a
// reference: the description passed in has to outlive the store.
TDBAccessList::TDBAccessList(std::string_view aFileName, const TAccessListTable& aTable)
    : TDBBase(aFileName),
      FTable(aTable),
      FRows(aTable.TableName, {{aTable.PatternColumn, "TEXT COLLATE NOCASE PRIMARY KEY NOT NULL", "Pattern"},
                               {"Allowed", "INTEGER NOT NULL"}}),
      FSelectByAllowed(FRows.SelectSQL("Allowed=?", {aTable.PatternColumn})),
      FInsert(FRows.InsertSQL()),
      FDelete(fmt::format("DELETE FROM {} WHERE {}=?;", aTable.TableName, aTable.PatternColumn)),
      FSelectAll(FRows.SelectSQL()),
      FSelectAllInOrder(fmt::format("SELECT {} FROM {} ORDER BY rowid;", FRows.ColumnList(), aTable.TableName)) {
  AllowPostgreSQL();
}

std::string TDBAccessList::ConnectTable(bool aCreateTables) {
  std::string error = TDBBase::Connect(aCreateTables);
  if (error.empty() && (aCreateTables || FCreateTables || IsPostgreSQL())) {
    try {
      if (IsPostgreSQL()) {
        UpgradePostgreSqlSchema({[&] {
          // Has to come before the table, whose pattern column uses the type this extension
          // brings.
          Execute("CREATE EXTENSION IF NOT EXISTS citext", {}, false);  // the patterns' type
          Execute(FRows.CreateSQL(EDBBackend::PostgreSQL), {}, false);
        }});
      } else {
        Execute(FRows.CreateSQL(), {}, false);
      }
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
  return GuardedCall(
      aOperation,
      [&] {
        auto lock = Lock();
        TStatement& stmt = Cached(FSelectByAllowed);
        TStatementUse use(stmt);
        stmt.BindInt(1, aAllowed ? 1 : 0);
        while (RetryStep(stmt) == SQLITE_ROW) {
          // Set before the comparison, so the caller can tell a list whose rows all failed to
          // match from one that gave no row.
          aReadAny = true;
          TAccessPattern row;
          FRows.Read(stmt, row, {FTable.PatternColumn});
          if ((aStarMatchesAll && row.Pattern == "*") || AccessPatternMatches(row.Pattern, aText)) return true;
        }
        return false;
      },
      LogAndAnswer(false));
}

bool TDBAccessList::CanAccess(std::string_view aText, std::string_view aOperation) {
  if (aText.empty()) return true;
  bool readAny = false;
  if (!ScanPatterns(true, true, aText, readAny, aOperation)) return FTable.AdmitWithoutAllowPatterns && !readAny;
  // The star is off here: a deny row "*" is a plain prefix and hits just the texts that begin with
  // an asterisk.
  return !ScanPatterns(false, false, aText, readAny, aOperation);
}

std::string TDBAccessList::AddPattern(std::string_view aPattern, bool aAllowed, std::string_view aOperation) {
  if (aPattern.empty()) {
    LogOperationMessage(aOperation, FTable.BlankMessage);
    return std::string(FTable.BlankMessage);
  }
  const TAccessPattern row{std::string(aPattern), aAllowed};
  return GuardedCall(
      aOperation,
      [&] {
        Execute(FInsert, FRows.Values(row));
        return std::string();
      },
      WriteFailure([&](const std::exception&) { return fmt::format(fmt::runtime(FTable.DuplicateFormat), aPattern); }));
}

void TDBAccessList::DeletePattern(std::string_view aPattern, std::string_view aOperation) {
  GuardedCall(
      aOperation, [&] { Execute(FDelete, {TDBValue(aPattern)}); }, LogAndRaise);
}

std::vector<TAccessPattern> TDBAccessList::GetPatterns(std::string_view aOperation) {
  return GuardedCall(
      aOperation,
      [&] {
        std::vector<TAccessPattern> result;
        // Both list in the order the patterns were added.
        Query(SQLFor(FSelectAll, FSelectAllInOrder), {},
              [&](const TStatement& row) { result.push_back(FRows.Read(row)); });
        return result;
      },
      LogAndRaise);
}

}  // namespace vlm
