// The common half of the two access-list stores (IP-address patterns and host-name
// patterns). Each list is one table of patterns, each pattern marked allowed or denied;
// a pattern matches a text that begins with it, without regard to ASCII letter case.
//
// The concrete stores (TDBIPAddresses, TDBHostnames) describe their table once in a
// TAccessListTable and get the add, delete, list and decision operations from here.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/describe.hpp>

#include "service/stores/db_base.h"
#include "service/stores/described_rows.h"

namespace vlm {

// True when aText begins with aPattern, comparing ASCII letters without regard to case.
// The empty pattern matches every text. "*" has no special meaning here.
bool AccessPatternMatches(std::string_view aPattern, std::string_view aText) noexcept;

// The SQL and the texts of one access list.
struct TAccessListTable {
  std::string_view ClassName;        // "TDBIPAddresses": names the trace and log lines
  std::string_view TableName;        // "VLMIPAddresses"
  std::string_view PatternColumn;    // "IPRange": the column of the pattern, beside "Allowed"
  std::string_view BlankMessage;     // answered for an empty pattern
  std::string_view DuplicateFormat;  // "{}" = the pattern, answered when it exists already
  // Whether a list without any allow pattern admits every text (host names) or no text
  // (IP addresses).
  bool AdmitWithoutAllowPatterns;
};

// One stored pattern.
struct TAccessPattern {
  std::string Pattern;
  bool Allowed = false;
  friend bool operator==(const TAccessPattern&, const TAccessPattern&) = default;
};
BOOST_DESCRIBE_STRUCT(TAccessPattern, (), (Pattern, Allowed))

class TDBAccessList : public TDBBase {
 public:
  TDBAccessList(std::string_view aFileName, const TAccessListTable& aTable);

 protected:
  // Base connect, then the table when the base succeeded and tables are to be created
  // (asked for, or the file was new). Returns the base's error text, or the failure of
  // the table creation.
  std::string ConnectTable(bool aCreateTables);

  // The decision of one list for aText (aOperation names the log lines):
  //   empty text: admitted;
  //   the first allow pattern that is "*" or matches decides that the deny patterns are
  //   looked at; without one the text is refused, except that a list holding no allow
  //   pattern at all admits when AdmitWithoutAllowPatterns is set;
  //   a matching deny pattern then refuses, else the text is admitted.
  // A failing statement is logged and the decision goes on with what was read so far.
  bool CanAccess(std::string_view aText, std::string_view aOperation);

  // Empty text on success, else the message for the user; raises EVLMDiskFull.
  std::string AddPattern(std::string_view aPattern, bool aAllowed, std::string_view aOperation);
  // Raises the statement's failure after logging it.
  void DeletePattern(std::string_view aPattern, std::string_view aOperation);
  std::vector<TAccessPattern> GetPatterns(std::string_view aOperation);

  const TAccessListTable& Table() const noexcept { return FTable; }

 private:
  // Steps the patterns of one kind until one matches ("*" matches everything when
  // aStarMatchesAll). aReadAny tells whether at least one pattern was read before the
  // scan ended, normally or by a failure (which is logged, not raised).
  bool ScanPatterns(bool aAllowed, bool aStarMatchesAll, std::string_view aText, bool& aReadAny,
                    std::string_view aOperation);

  const TAccessListTable& FTable;
  // The table: the pattern (unique without regard to case) and whether it allows.
  TDescribedTable<TAccessPattern> FRows;
  std::string FSelectByAllowed;
  std::string FInsert;
  std::string FDelete;
  std::string FSelectAll;
  std::string FSelectAllInOrder;  // PostgreSQL: rows come in no order without ORDER BY
};

}  // namespace vlm
