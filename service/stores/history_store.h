// The run history: one row per run of a backup profile reported by the backup clients,
// kept in "history.db" (table VLMHistory), or in the PostgreSQL database of the setting
// "Database". The columns are the fields of HistoryStructRecord, in declaration order,
// taken from its description; times are Julian day numbers (UTC) on both back ends.
//
// Rows that arrive under load (SQLite only): while many runs are reported at once (and no
// listing came lately), their rows are committed into the staging table VLMHistoryRecent
// (the same columns, without the secondary indexes of VLMHistory, each row with the row
// number it keeps in VLMHistory), where a commit appends a few pages instead of touching a
// leaf of every index. A thread of the store (the mover) moves them into VLMHistory in
// transactions of many rows, keeping their row numbers, once enough have gathered or the
// writes pause; each move is one transaction, so a row is in one of the two tables at any
// moment. Every reading or deleting operation of the store moves the staged rows first and
// so sees what it would have seen had they gone into VLMHistory directly (when a move
// fails, on a full disk, it reads or deletes in both tables instead); Connect makes the
// table and moves the rows a killed process left in it, and the store's end moves them
// all and drops the table. Readers outside the store (the fleet health's rebuild, the
// migration to PostgreSQL) read both tables. On SQLite a group commit of new rows starts
// as soon as the last one is done (CommitGroupsAtOnce), without waiting for the callers
// of the last group to come back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/later.h"
#include "model/records.h"
#include "model/wrappers.h"
#include "service/stores/db_base.h"

namespace vlm {

// The staging table of history.db (see above).
inline constexpr std::string_view kHistoryStagingTable = "VLMHistoryRecent";

// Settings value for tests only: "always" stages every new row and leaves the staged rows
// where they are until an operation of the store needs them moved (a listing, a delete,
// the next start, the store's end); "hold" does the same, and a move then writes the
// trace line "TDBHistory.MoveStaged: held before its commit" and waits forever, so that a
// test can kill the process inside a move.
inline constexpr std::string_view kTestHistoryStagingSetting = "TestHistoryStaging";

class TDBHistory : public TDBBase {
 public:
  TDBHistory();
  ~TDBHistory() override;

  // Creates the table and its indexes (with aCreateTables or a new file) and upgrades
  // older files (drops the old VLMHistoryIndex, adds the cloud columns, adds the staging
  // table and moves the rows left in it); on PostgreSQL the versioned schema
  // (UpgradePostgreSqlSchema; version 2 numbers the rows and counts the delete statements,
  // by which the nodes of one database follow each other's runs).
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

  // Moves every staged row into VLMHistory now (in transactions of a bounded size).
  // Returns false when a move failed (the failure is logged once): the rows stay staged,
  // and the store's readers read both tables until a move succeeds.
  bool MoveStagedRows();

 private:
  // The distinct values of the first column the query answers, each in aField of a new
  // item; logged and guarded under aOperation.
  template <class List, class Item>
  List DistinctNames(std::string_view aOperation, std::string_view aSQL, std::string Item::*aField);

  struct TListing {
    std::string sql;
    std::vector<TDBValue> params;
  };
  // aBoth: read VLMHistory and the staging table together (staged rows that could not be
  // moved).
  static TListing ListingSQL(std::int64_t aLimit, std::int64_t TimeOffset, ETimeLevel TimeType,
                             std::string_view LoginUsername, std::string_view Profilename, bool aBoth);
  void InsertOne(const HistoryStructRecord& aRecord);
  // Whether the row being inserted goes into the staging table: while staged rows wait, and
  // while many calls are in flight unless reads came lately. Under the store's lock.
  bool StagesNewRow() const;

  // Connect's part for the staging table (SQLite): makes it (or makes it again when its
  // columns are not those of the record), moves the rows left in it, prepares the
  // statements of staging and moving, and starts the mover. Raises nothing: without the
  // table every row goes into VLMHistory.
  void ConnectStaging();
  // Moves up to aMaxRows of the oldest staged rows in one transaction under the store's
  // lock; returns how many moved. Raises the failure (the transaction rolled back).
  std::int64_t MoveOnce(std::int64_t aMaxRows);
  // Moves staged rows until none are left (aAll) or until writes come in again while
  // fewer than kMoveAt are staged; false when a move failed.
  bool MoveWhileIdle(bool aAll);
  // Before a read or delete: moves the staged rows; true when the operation must read
  // both tables because they could not be moved.
  bool ReadBoth();
  void MoverThread();
  void StopMover() noexcept;
  void WakeMover();

  bool FStaging = false;      // the staging table is there and takes rows (set by Connect)
  std::int32_t FStageAt = 0;  // calls in flight from which a row is staged
  std::int64_t FMoveAt = 0;   // staged rows from which the mover moves without a pause
  bool FMoveOnPause = true;   // the mover moves when writes pause
  bool FHoldMoves = false;    // test setting "hold"
  std::string FStagedInsertSQL;
  std::string FMoveSQL;
  // Calls of AddHistory that are not answered yet, and all that were made (to tell a
  // pause of the writes).
  std::atomic<std::int32_t> FAddsInFlight{0};
  std::atomic<std::uint64_t> FAddsMade{0};
  // Rows put into the staging table since it was last found empty (rows rolled back with
  // their group are counted too): zero means none is staged.
  std::atomic<std::int64_t> FStagedRows{0};
  // The last move failed: readers read both tables; cleared by a stored row or a delete.
  std::atomic<bool> FMoveFailed{false};
  // When the last read or delete came (steady clock ticks).
  std::atomic<std::int64_t> FLastRead{std::numeric_limits<std::int64_t>::min() / 2};
  std::mutex FMoverLock;
  std::condition_variable FMoverWake;
  bool FMoverStop = false;
  std::thread FMover;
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
