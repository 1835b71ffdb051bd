// The run history: one row per run of a backup profile reported by the backup clients,
// kept in "history.db" (table VLMHistory), or in the PostgreSQL database of the setting
// "Database". The columns are the fields of HistoryStructRecord, in declaration order,
// taken from its description; times are Julian day numbers (UTC) on both back ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/later.h"
#include "model/records.h"
#include "model/wrappers.h"
#include "service/stores/db_base.h"

namespace vlm {

class TDBHistory : public TDBBase {
 public:
  TDBHistory();
  ~TDBHistory() override;

  // Creates the table and its indexes (with aCreateTables or a new file) and upgrades
  // older files (drops the old VLMHistoryIndex, adds the cloud columns); on PostgreSQL
  // the versioned schema (UpgradePostgreSqlSchema; version 2 numbers the rows and counts the
  // delete statements, by which the nodes of one database follow each other's runs).
  std::string Connect(bool aCreateTables) override;

  // Stores one run. Returns the empty text, or "Error: <reason>"; a full disk raises
  // EVLMDiskFull. Concurrent callers share one transaction (group commit): each returns
  // once its own row is durable, and a row that fails fails only its own caller.
  std::string AddHistory(const HistoryStruct& Details);
  // The same without waiting for the commit: returns once the row is queued, and aThen
  // gets the outcome (the answer above, or EVLMDiskFull raised) after the commit.
  void AddHistory(const HistoryStruct& Details, TThen<std::string> aThen);

  // Removes rows. IsPruning: every row older than TimeOffset units (the filters are
  // ignored); otherwise the rows of the last TimeOffset units matching the filters
  // (an empty filter matches everything). Failures are logged and raised again.
  void DeleteHistory(std::int64_t TimeOffset, ETimeLevel TimeType, std::string_view LoginUsername,
                     std::string_view Profilename, bool IsPruning);

  // The rows of the last TimeOffset units, optionally of one login user and/or one
  // profile (names compare without regard to case). aLimit >= 1 marks the row at
  // position aLimit with kLimitMarker in ErrMsg; without filters the listing is then cut
  // to the newest aLimit + 1 rows in ascending time order. Failures are logged and
  // raised again.
  HistoryArray GetHistory(std::int64_t aLimit, std::int64_t TimeOffset, ETimeLevel TimeType,
                          std::string_view LoginUsername, std::string_view Profilename);
  // The same listing as the JSON text of its HistoryArray (ToJSON), written while the
  // rows are read, without a list of records in between.
  std::string GetHistoryJSON(std::int64_t aLimit, std::int64_t TimeOffset, ETimeLevel TimeType,
                             std::string_view LoginUsername, std::string_view Profilename);
  // The same text appended to aOut; with aEscaped as the inside of a JSON string (its
  // quotes and backslashes escaped), so that an answer carrying it as a text is written
  // in one pass.
  void AppendHistoryJSON(std::string& aOut, bool aEscaped, std::int64_t aLimit, std::int64_t TimeOffset,
                         ETimeLevel TimeType, std::string_view LoginUsername, std::string_view Profilename);

  // The distinct login user names (Username set) and profile names (ProfileName set).
  UserArray GetUserNames();
  ProfileArray GetProfileNames();

 private:
  // The distinct values of the first column the query answers, each in aField of a new
  // item; logged and guarded under aOperation.
  template <class List, class Item>
  List DistinctNames(std::string_view aOperation, std::string_view aSQL, std::string Item::*aField);

  struct TListing {
    std::string sql;
    std::vector<TDBValue> params;
  };
  static TListing ListingSQL(std::int64_t aLimit, std::int64_t TimeOffset, ETimeLevel TimeType,
                             std::string_view LoginUsername, std::string_view Profilename);
  void InsertOne(const HistoryStructRecord& aRecord);
};

// The run history of the running server (see DBHistory).
class TDBHistory2 {
 public:
  static std::string AddHistory(const HistoryStruct& Details);
  // The same, its outcome handed to aThen once the row's commit is over.
  static void AddHistory(const HistoryStruct& Details, TThen<std::string> aThen);
  static void DeleteHistory(std::int64_t TimeOffset, ETimeLevel TimeType, std::string_view LoginUsername,
                            std::string_view Profilename, bool IsPruning);
  static HistoryArray GetHistory(std::int64_t aLimit, std::int64_t TimeOffset, ETimeLevel TimeType,
                                 std::string_view LoginUsername, std::string_view Profilename);
  static std::string GetHistoryJSON(std::int64_t aLimit, std::int64_t TimeOffset, ETimeLevel TimeType,
                                    std::string_view LoginUsername, std::string_view Profilename);
  static void AppendHistoryJSON(std::string& aOut, bool aEscaped, std::int64_t aLimit, std::int64_t TimeOffset,
                                ETimeLevel TimeType, std::string_view LoginUsername, std::string_view Profilename);
  static UserArray GetUserNames();
  static ProfileArray GetProfileNames();
};

namespace DBHistory {
// Creates the single history store and connects it (creating or upgrading its table);
// aError gets the connect result. The instance stays even when the connect failed.
void DBConnect(std::string& aError);
void DBDisconnect();
// The single instance (null when not connected).
std::shared_ptr<TDBHistory> Instance();
}  // namespace DBHistory

}  // namespace vlm
