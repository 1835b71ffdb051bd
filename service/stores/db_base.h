// Store base: one SQLite database file per kind of service data, reached through one
// store class per file that derives from TDBBase. A store that runs on PostgreSQL too
// (AllowPostgreSQL) keeps its tables in the database of the setting "Database" instead
// when that names one (see db_backend.h); the file name then only names the store.
//
// The layer below the stores:
//   TDBConnection  owns one sqlite3 connection (TPgConnection, pg_connection.h, one
//                  PostgreSQL connection);
//   TStatement     owns one prepared statement of either back end (IDBStatement: bind
//                  by index, step, column reads, reset);
//   TDBValue       one value to bind (NULL, integer, double, text, blob);
//   TDBBase        the connection of one store, the guarded primitives LockPrepare,
//                  RetryStep and RetryStepReset (busy/locked failures are retried for up
//                  to a minute), the schema questions IndexExists/ColumnExists and the
//                  helpers Execute/Query/Transaction that every store uses instead of
//                  repeating the prepare/bind/step/reset sequence.
//
// Threads: the remote functions of the service share one connection per store. Each
// store holds a lock (Lock()) around every step sequence; Execute, Query and
// Transaction take it themselves. A store operation that steps a statement by hand
// (Cached/LockPrepare + RetryStep) must hold Lock() for the whole sequence. A store that
// keeps reading connections (KeepReadingConnection) reads its listings through them
// (Reading()): each listing that runs at once through one of its own, under that
// connection's lock, beside the store's writes.
//
// The single instance of each store lives in its unit namespace (DBStatus, DBHistory,
// ...) with DBConnect/DBDisconnect, held by TStoreInstance; the facade class with the
// suffix 2 (TDBStatus2, TDBHistory2, ...) forwards to it.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>
#include <atomic>
#include <condition_variable>
#include <exception>

#include "service/stores/db_backend.h"

namespace vlm {

class TPgConnection;

// A store's lock: recursive, and it can tell whether the calling thread holds it.
class TStoreLock {
 public:
  void lock() {
    FMutex.lock();
    if (FDepth++ == 0) FOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!FMutex.try_lock()) return false;
    if (FDepth++ == 0) FOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    if (--FDepth == 0) FOwner.store(std::thread::id(), std::memory_order_relaxed);
    FMutex.unlock();
  }
  // Only the owner writes its own identifier, so the answer is exact for the caller.
  bool HeldByCurrentThread() const { return FOwner.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

 private:
  std::recursive_mutex FMutex;
  int FDepth = 0;
  std::atomic<std::thread::id> FOwner{};
};

// A failure reported by SQLite. what() is "<description of the extended code> (<primary>)
// (<extended>)"; SQLiteMessage() is the connection's own message text at the time of
// the failure (for example the one EVLMDiskFull carries).
class EDBError : public std::runtime_error {
 public:
  EDBError(const std::string& aText, int aPrimaryCode, int aExtendedCode, std::string aSQLiteMessage);

  int PrimaryCode() const noexcept { return FPrimaryCode; }
  int ExtendedCode() const noexcept { return FExtendedCode; }
  const std::string& SQLiteMessage() const noexcept { return FSQLiteMessage; }

  // Builds the failure from the connection's current error state.
  static EDBError FromConnection(sqlite3* aDB);
  // Builds the failure from a result code when no connection state is available.
  static EDBError FromCode(int aCode, std::string_view aMessage = {});

 private:
  int FPrimaryCode;
  int FExtendedCode;
  std::string FSQLiteMessage;
};

// The name of a failure's kind as it appears in log lines, e.g. "EDBError",
// "EVLMDiskFull", "runtime_error".
std::string FailureKindName(const std::exception& aFailure);

// True when aFailure is a SQLite failure with the given primary result code.
bool IsDBFailure(const std::exception& aFailure, int aPrimaryCode) noexcept;

// Raises EVLMDiskFull with SQLite's message when aFailure is a full database or disk
// (primary result code 13); returns otherwise.
void RaiseIfDiskFull(const std::exception& aFailure);

// Owner of one SQLite connection.
class TDBConnection {
 public:
  TDBConnection() = default;
  explicit TDBConnection(std::string aPath) : FPath(std::move(aPath)) {}
  ~TDBConnection();
  TDBConnection(const TDBConnection&) = delete;
  TDBConnection& operator=(const TDBConnection&) = delete;

  // Opens the file with the given sqlite3_open_v2 flags; raises EDBError on failure.
  void Open(int aFlags);
  void Close() noexcept;

  bool IsOpen() const noexcept { return FHandle != nullptr; }
  sqlite3* Handle() const noexcept { return FHandle; }
  const std::string& Path() const noexcept { return FPath; }

 private:
  std::string FPath;
  sqlite3* FHandle = nullptr;
};

// One value bound to a statement parameter. Text and blob values refer to the caller's
// memory, which must stay alive until the value is bound (SQLite copies it then).
class TDBValue {
 public:
  enum class EKind { Null, Integer, Float, Text, Blob };

  TDBValue() noexcept = default;
  TDBValue(std::nullptr_t) noexcept {}
  TDBValue(bool aValue) noexcept : FKind(EKind::Integer), FInt(aValue ? 1 : 0) {}
  TDBValue(int aValue) noexcept : FKind(EKind::Integer), FInt(aValue) {}
  TDBValue(long aValue) noexcept : FKind(EKind::Integer), FInt(aValue) {}
  TDBValue(long long aValue) noexcept : FKind(EKind::Integer), FInt(aValue) {}
  TDBValue(double aValue) noexcept : FKind(EKind::Float), FFloat(aValue) {}
  TDBValue(std::string_view aValue) noexcept : FKind(EKind::Text), FText(aValue) {}
  TDBValue(const std::string& aValue) noexcept : FKind(EKind::Text), FText(aValue) {}
  TDBValue(const char* aValue) noexcept : FKind(EKind::Text), FText(aValue) {}

  static TDBValue Blob(std::span<const std::uint8_t> aBytes) noexcept;
  // NULL for the empty text, else the text.
  static TDBValue TextOrNull(std::string_view aValue) noexcept;

  EKind Kind() const noexcept { return FKind; }
  std::int64_t Integer() const noexcept { return FInt; }
  double Float() const noexcept { return FFloat; }
  std::string_view Text() const noexcept { return FText; }
  std::span<const std::uint8_t> Bytes() const noexcept { return FBytes; }

 private:
  EKind FKind = EKind::Null;
  std::int64_t FInt = 0;
  double FFloat = 0.0;
  std::string_view FText;
  std::span<const std::uint8_t> FBytes;
};

// One prepared statement of a back end (SQLite, PostgreSQL): parameters numbered from 1,
// columns from 0; Step answers SQLITE_ROW, SQLITE_DONE or the SQLite result code of the
// failure (a PostgreSQL failure is mapped to the code of the same kind and kept by its
// connection; see TPgConnection).
class IDBStatement {
 public:
  virtual ~IDBStatement() = default;
  virtual std::string SQL() const = 0;
  virtual void Bind(int aIndex, const TDBValue& aValue) = 0;
  virtual void ClearBindings() noexcept = 0;
  virtual void Reset() noexcept = 0;
  virtual int Step() = 0;
  virtual int ColumnCount() const noexcept = 0;
  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL.
  virtual int ColumnType(int aColumn) const noexcept = 0;
  virtual std::int64_t ColumnInt64(int aColumn) const noexcept = 0;
  virtual double ColumnDouble(int aColumn) const noexcept = 0;
  // NULL reads as the empty text.
  virtual void ReadText(int aColumn, std::string& aText) const = 0;
  virtual std::vector<std::uint8_t> ColumnBlob(int aColumn) const = 0;
  // The SQLite statement; null on other back ends.
  virtual sqlite3_stmt* SQLiteHandle() const noexcept { return nullptr; }
};

// Owner of one prepared statement of either back end. Parameters and columns are
// numbered as SQLite numbers them: parameters from 1, columns from 0. Bind failures
// raise EDBError.
class TStatement {
 public:
  TStatement() = default;
  explicit TStatement(sqlite3_stmt* aHandle);
  explicit TStatement(std::unique_ptr<IDBStatement> aImpl) noexcept : FImpl(std::move(aImpl)) {}
  ~TStatement();
  TStatement(TStatement&& aOther) noexcept = default;
  TStatement& operator=(TStatement&& aOther) noexcept = default;
  TStatement(const TStatement&) = delete;
  TStatement& operator=(const TStatement&) = delete;

  explicit operator bool() const noexcept { return FImpl != nullptr; }
  // The SQLite statement; null on PostgreSQL.
  sqlite3_stmt* Handle() const noexcept { return FImpl ? FImpl->SQLiteHandle() : nullptr; }
  // The SQL text the statement was prepared from.
  std::string SQL() const { return FImpl ? FImpl->SQL() : std::string(); }

  void Bind(int aIndex, const TDBValue& aValue) { FImpl->Bind(aIndex, aValue); }
  void BindNull(int aIndex) { Bind(aIndex, TDBValue()); }
  void BindInt(int aIndex, std::int64_t aValue) { Bind(aIndex, TDBValue(static_cast<long long>(aValue))); }
  void BindDouble(int aIndex, double aValue) { Bind(aIndex, TDBValue(aValue)); }
  void BindText(int aIndex, std::string_view aValue) { Bind(aIndex, TDBValue(aValue)); }
  void BindBlob(int aIndex, std::span<const std::uint8_t> aBytes) { Bind(aIndex, TDBValue::Blob(aBytes)); }
  // Binds the values to parameters 1..n.
  void BindAll(std::span<const TDBValue> aValues);
  void ClearBindings() noexcept {
    if (FImpl) FImpl->ClearBindings();
  }
  void Reset() noexcept {
    if (FImpl) FImpl->Reset();
  }
  // One step: SQLITE_ROW, SQLITE_DONE or a failure's result code (the store base's
  // RetryStep retries and raises; use that).
  int Step() { return FImpl->Step(); }

  int ColumnCount() const noexcept { return FImpl->ColumnCount(); }
  int ColumnType(int aColumn) const noexcept { return FImpl->ColumnType(aColumn); }
  bool IsNull(int aColumn) const noexcept { return ColumnType(aColumn) == SQLITE_NULL; }
  std::int32_t ColumnInt(int aColumn) const noexcept { return static_cast<std::int32_t>(ColumnInt64(aColumn)); }
  std::int64_t ColumnInt64(int aColumn) const noexcept { return FImpl->ColumnInt64(aColumn); }
  double ColumnDouble(int aColumn) const noexcept { return FImpl->ColumnDouble(aColumn); }
  // NULL reads as the empty text.
  std::string ColumnText(int aColumn) const {
    std::string text;
    FImpl->ReadText(aColumn, text);
    return text;
  }
  // The same into aText (keeps its memory for the next row).
  void ReadText(int aColumn, std::string& aText) const { FImpl->ReadText(aColumn, aText); }
  std::vector<std::uint8_t> ColumnBlob(int aColumn) const { return FImpl->ColumnBlob(aColumn); }

 private:
  std::unique_ptr<IDBStatement> FImpl;
};

// Settings values for tests only: a page limit (PRAGMA max_page_count) for the store whose
// file name is TestMaxPageCountFile, so that a full database can be brought about without
// filling a real disk. Absent or not positive means no limit.
inline constexpr std::string_view kTestMaxPageCountSetting = "TestMaxPageCount";
inline constexpr std::string_view kTestMaxPageCountFileSetting = "TestMaxPageCountFile";

// How much a store's writes must survive: durable stores run in WAL mode with
// synchronous=FULL (every answered write is on disk); a volatile store (rebuilt at every
// start) runs with synchronous=OFF.
enum class EDBDurability { Durable, Volatile };

// Waiting rules of the guarded primitives. Tests shorten them or drive the clock.
struct TDBRetryPolicy {
  // SQLite's own busy handler waits up to this long for another connection's lock.
  std::chrono::milliseconds BusyTimeout{5000};
  // A statement that keeps failing with a retryable failure gives up after this long,
  // counted from its first failure.
  std::chrono::milliseconds Limit{60000};
  // The clock measuring Limit; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> Clock;
};

class TDBBase {
 public:
  using TRowReader = std::function<void(const TStatement&)>;

  // aFileName: the database file name without folder; the file lies in the service
  // data folder. Does not open the file.
  explicit TDBBase(std::string_view aFileName, EDBDurability aDurability = EDBDurability::Durable);
  virtual ~TDBBase();
  TDBBase(const TDBBase&) = delete;
  TDBBase& operator=(const TDBBase&) = delete;

  // Opens the connection (creating the file when aCreateTables is set and the file is
  // missing). Returns the empty text on success, else the failure's message. Never
  // raises. Store classes override it, call the base first and then create or upgrade
  // their tables. The file and its journal files are narrowed to the service's user
  // (mode 0600); an existing file must pass SQLite's quick check (a read of every page:
  // its time grows with the file), else the connect fails with "database disk image is
  // malformed (11) (11)", followed by ": <what the check found>" when the check could
  // name it, and the file stays as it was.
  virtual std::string Connect(bool aCreateTables);

  // The guarded primitives. Retryable failures (busy, locked, I/O error, misuse, or the
  // extended codes 513 and 520) are tried again, yielding the processor in between,
  // until the retry limit has passed since the first failure; other failures are
  // logged to the debug log and raised as EDBError.
  TStatement LockPrepare(std::string_view aStmt);
  int RetryStep(TStatement& aStmt);
  int RetryStepReset(TStatement& aStmt);

  bool IndexExists(std::string_view aIndexName);
  bool ColumnExists(std::string_view aTableName, std::string_view aColumnName);

  // The back end of the open connection (SQLite until Connect opened another).
  EDBBackend Backend() const noexcept { return FBackend; }
  bool IsPostgreSQL() const noexcept { return FBackend == EDBBackend::PostgreSQL; }
  // The SQL of the current back end, for the statements a store keeps side by side.
  std::string_view SQLFor(std::string_view aSQLite, std::string_view aPostgreSQL) const noexcept {
    return IsPostgreSQL() ? aPostgreSQL : aSQLite;
  }
  // PostgreSQL: the schema of this store (by its file name) is versioned in the table
  // vlm_schema_version. Runs, inside one transaction that holds an advisory lock (so
  // that nodes starting together create the tables once), every step from the stored
  // version on (aSteps[0] makes version 1, ...) and stores the new version. Raises the
  // failure of a step; nothing of a failed upgrade stays.
  void UpgradePostgreSqlSchema(std::initializer_list<std::function<void()>> aSteps);
  // The stored schema version of this store on PostgreSQL (0 for none).
  std::int64_t PostgreSqlSchemaVersion();

  // Runs one statement with its parameters bound from 1 and steps it to the end;
  // returns the number of rows it changed. aCache keeps the prepared statement for the
  // next call with the same text (use false for texts that change from call to call).
  std::int64_t Execute(std::string_view aSQL, std::initializer_list<TDBValue> aParams = {}, bool aCache = true);
  std::int64_t Execute(std::string_view aSQL, std::span<const TDBValue> aParams, bool aCache = true);
  // Runs one query and calls aOnRow for every row.
  void Query(std::string_view aSQL, std::initializer_list<TDBValue> aParams, const TRowReader& aOnRow,
             bool aCache = true);
  void Query(std::string_view aSQL, std::span<const TDBValue> aParams, const TRowReader& aOnRow, bool aCache = true);
  // The first column of the first row as an integer; aDefault when there is no row.
  std::int64_t QueryInt64(std::string_view aSQL, std::initializer_list<TDBValue> aParams = {},
                          std::int64_t aDefault = 0);
  // Runs aBody inside one write transaction (BEGIN IMMEDIATE ... COMMIT) under the
  // store's lock; a failure rolls the transaction back and is raised again.
  void Transaction(const std::function<void()>& aBody);
  // Runs aWrite (a short write of this store) in a transaction shared with the writes of
  // other threads that arrive meanwhile (group commit): one BEGIN IMMEDIATE ... COMMIT,
  // and so one sync, for all of them. Each write runs inside a savepoint of its own: one
  // that fails is undone alone and its failure is raised to its own caller. When the
  // shared transaction itself cannot be kept, every write of the group runs again on its
  // own, so aWrite must touch nothing but the database (on PostgreSQL the group is first
  // sent in one pipeline without savepoints, and run again that way when anything of it
  // fails: see SendTogether). Returns once the transaction holding aWrite has committed.
  // A thread that holds the store's lock already runs aWrite at once (inside its own
  // transaction, when it has one).
  void GroupedWrite(const std::function<void()>& aWrite);
  // The same without waiting: aWrite joins the next group commit and the call returns at
  // once; aDone runs once the commit holding aWrite is over (after its sync), with the
  // write's failure or null. The commits of such writes are led by a thread of the store
  // (started at the first one); a second thread runs the aDone of each group, groups in
  // the order of their commits and within a group in the order of the writes, while the
  // next group commits; aDone must not raise nor keep the store alive. A thread that
  // holds the store's lock already runs aWrite and then aDone at once. Writes still
  // queued when the store goes are committed (and their aDone run) before it closes.
  void GroupedWriteThen(std::function<void()> aWrite, std::function<void(std::exception_ptr)> aDone);
  // Deletes the rows of aTable that match aWhere (an SQL condition with parameters bound
  // from 1) in one statement; returns how many went. A delete that finds the disk full
  // gives up the disk reserve (see TDiskReserve) and deletes in steps of up to 256 rows
  // (fewer, down to one, while a step does not fit), each committed and checkpointed, so
  // that the write-ahead log never needs more room than one step; the rows of the steps
  // done before a failure stay deleted. A single row that does not fit raises
  // EVLMDiskFull.
  std::int64_t DeleteWhere(std::string_view aTable, std::string_view aWhere, std::span<const TDBValue> aParams = {});

  // The store's lock, held around every step sequence (recursive: the helpers above
  // may be called while it is held).
  std::unique_lock<TStoreLock> Lock() { return std::unique_lock(FLock); }
  // A prepared statement kept for the life of the connection. The caller holds Lock()
  // while it binds and steps it, and leaves it reset (TStatementUse does both).
  TStatement& Cached(std::string_view aSQL);

  // Logs a caught failure of a store operation as "<operation>: <message> (<kind>)" at
  // the error level to the debug log and the status log.
  static void LogFailure(std::string_view aOperation, const std::exception& aFailure);

  // Makes Connect use this open PostgreSQL connection, and the transaction open on it,
  // instead of the database of the settings: the stores given the same connection then
  // make their tables and write their rows in one transaction, which commits or rolls
  // back as a whole. Call before Connect; the stores share the connection on one thread.
  void ShareConnection(std::shared_ptr<TPgConnection> aConnection) noexcept { FSharedPg = std::move(aConnection); }

  void SetRetryPolicy(TDBRetryPolicy aPolicy);
  const std::string& FileName() const noexcept { return FFileName; }
  const std::string& Path() const noexcept { return FDB.Path(); }
  bool IsOpen() const noexcept;
  // Set by Connect when it had to create the database file.
  bool CreateTablesFlag() const noexcept { return FCreateTables; }
  // The raw connection (for the database backup); hold Lock() while using it.
  sqlite3* Handle() const noexcept { return FDB.Handle(); }
  // Where the store's listings read (see KeepReadingConnection): a reading connection of
  // the store, held by the returned value until it goes (`Reading().Query(...)` holds it
  // for that one query), or the store itself when it keeps none (PostgreSQL, a store that
  // did not ask for them, a store not connected). Waits while every reading connection is
  // held and no more may be opened.
  class TReading;
  TReading Reading();

 protected:
  bool FCreateTables = false;
  // Called by the constructor of a store whose statements run on both back ends: it
  // connects to PostgreSQL when the setting names it. Other stores stay in their files.
  void AllowPostgreSQL() noexcept { FPostgreSQLAllowed = true; }
  // Called by the constructor of a store whose reads (listings, a login's checks) must
  // not wait for its writes nor for each other: Connect then opens a connection to the
  // file that only reads, with a lock of its own (Reading()), and a read that finds every
  // reading connection held opens another, up to aMost; past that it waits for one to be
  // given back. In WAL mode each reads the last commit when its query starts (every row
  // committed before it), while the store's connection writes and syncs the next one.
  // SQLite files only.
  void KeepReadingConnection(std::size_t aMost = kReadingConnectionsMost) noexcept {
    FReadersMost = std::max<std::size_t>(aMost, 1);
  }
  // As many as the endpoint's workers (TRpcServerModuleOptions::workers): every call on
  // a worker can read at once.
  static constexpr std::size_t kReadingConnectionsMost = 10;
  // Called by the constructor of a store whose grouped writes come one after another
  // (the steps of calls that follow each other's commits, as logins do) rather than back
  // together from callers that wait for their commit: a group commit then starts with the
  // writes queued so far instead of waiting a moment for as many as the last group had.
  void CommitGroupsAtOnce() noexcept { FGroupGathers = false; }
  // Whether the connection is inside a transaction.
  bool InTransaction() const noexcept;
  // Commits the writes still queued by GroupedWriteThen, runs their completions and ends
  // the threads that lead their commits and run the completions. The destructor does it;
  // a store whose writes use its own members calls it in its own destructor first.
  void StopGroupCommits() noexcept;

 private:
  enum class EPrimitive { Prepare, Step, StepReset };
  // PRAGMA quick_check; raises EDBError (SQLITE_CORRUPT) naming the first problems.
  void QuickCheck();
  // The retry loop shared by the three primitives; aAttempt returns a SQLite result code.
  int Guarded(EPrimitive aKind, std::string_view aSQL, const std::function<int()>& aAttempt);
  std::chrono::steady_clock::time_point RetryClock() const;
  void DropCachedStatements() noexcept;
  struct TGroupedWrite {
    const std::function<void()>* Write = nullptr;
    std::exception_ptr Failure;
    bool Done = false;
    // A write that does not wait (GroupedWriteThen): its own copy of the write and what
    // runs after the commit.
    std::function<void()> OwnWrite;
    std::function<void(std::exception_ptr)> Then;
  };
  // Takes the queued writes (after the gathering wait), commits them and runs the
  // completions of those that do not wait. Entered and left with aQueue locked.
  void LeadGroupCommit(std::unique_lock<std::mutex>& aQueue);
  // The thread that leads the commits of writes that do not wait.
  void GroupCommitThread();
  // Commits the writes of one group; sets each write's failure, raises nothing.
  void CommitGroup(std::span<TGroupedWrite* const> aGroup) noexcept;
  // The writes of a group in one transaction, each inside a savepoint of its own; true when
  // it committed. On PostgreSQL SendTogether is tried first.
  bool CommitTogether(std::span<TGroupedWrite* const> aGroup);
  // PostgreSQL: the writes of a group sent in one pipeline (TPgConnection::BeginPipeline)
  // inside one transaction without savepoints, committed once every result came back good.
  // When a write fails (or changed another number of rows than it was told), or the
  // connection does, nothing of it stays and the group is NotSent: CommitTogether then
  // runs it again with savepoints, which give each write its own outcome. A commit that
  // fails is CommitFailed, as in CommitTogether.
  enum class ESentTogether { Committed, CommitFailed, NotSent };
  ESentTogether SendTogether(std::span<TGroupedWrite* const> aGroup);
  // Set while SendTogether runs the writes: the guarded primitives neither log nor retry.
  bool FQuiet = false;

  std::string FFileName;
  EDBDurability FDurability;
  TDBRetryPolicy FPolicy;
  TStoreLock FLock;
  TDBConnection FDB;
  std::unordered_map<std::string, TStatement> FCache;
  bool FPostgreSQLAllowed = false;
  EDBBackend FBackend = EDBBackend::SQLite;
  std::shared_ptr<TPgConnection> FPg;        // set while connected to PostgreSQL
  std::shared_ptr<TPgConnection> FSharedPg;  // see ShareConnection
  // The reading connections (KeepReadingConnection), under FReadersLock: every one open
  // while connected (the first made by Connect), those no TReading holds (the one given
  // back last at the end), how many are being opened, whether one failed to open (no more
  // are tried until the next connect) and the retry policy they get.
  std::size_t FReadersMost = 0;  // 0: the store keeps none
  std::mutex FReadersLock;
  std::condition_variable FReaderGivenBack;
  std::vector<std::unique_ptr<TDBBase>> FReaders;
  std::vector<TDBBase*> FIdleReaders;
  std::size_t FReadersOpening = 0;
  bool FReadersFull = false;
  TDBRetryPolicy FReaderPolicy;
  // A reading connection opened while listings run writes no trace line of its own (its
  // creation and destruction), so that a call's trace does not depend on the others.
  bool FTraced = true;
  struct TUntraced {};
  TDBBase(std::string_view aFileName, EDBDurability aDurability, TUntraced);
  // A reading connection of this store's file (the store base of another TDBBase).
  std::unique_ptr<TDBBase> OpenReader(bool aTraced, TDBRetryPolicy aPolicy) const;
  // Closes every reading connection (none may be held).
  void CloseReaders() noexcept;
  void GiveBack(TDBBase& aReader) noexcept;
  // Connects to PostgreSQL (Connect's part for that back end); raises on failure.
  void ConnectPostgreSql(const std::string& aURI);
  // The failure of the last primitive that did not succeed.
  EDBError LastFailure() const;
  std::int64_t Changes() const noexcept;
  // Writes waiting for the next group commit, and whether one runs now.
  std::mutex FGroupLock;
  std::condition_variable FGroupChanged;
  std::condition_variable FGroupArrived;  // a write was queued while the leader gathers
  std::vector<TGroupedWrite*> FGroupQueue;
  bool FGroupCommitting = false;
  bool FGroupGathering = false;
  std::size_t FGroupWriters = 0;  // writers inside GroupedWrite
  std::size_t FGroupPeak = 0;     // writers of the last group, or more that came since
  bool FGroupGathers = true;      // see CommitGroupsAtOnce
  // How long a leader waits for the writers of the last group to come back.
  static constexpr std::chrono::microseconds kGroupGatherTime{2000};
  std::size_t FGroupLater = 0;  // queued writes that do not wait
  bool FGroupStop = false;
  std::thread FGroupThread;
  // The completions of committed writes that do not wait, group by group in the order of
  // the commits, run by a thread of their own, so that the next group commits while the
  // answers of the last one go out.
  std::mutex FThenLock;
  std::condition_variable FThenQueued;
  std::deque<std::vector<TGroupedWrite*>> FThenQueue;
  bool FThenStop = false;
  std::thread FThenThread;
  void HandOverCompletions(std::vector<TGroupedWrite*> aLater);
  static void RunCompletions(const std::vector<TGroupedWrite*>& aGroup) noexcept;
  void CompletionThread();
};

// A reading connection held for one listing or a few (TDBBase::Reading); it goes back to
// its store when this value goes. The store outlives it.
class TDBBase::TReading {
 public:
  TReading(TReading&& aOther) noexcept : FDB(aOther.FDB), FStore(std::exchange(aOther.FStore, nullptr)) {}
  TReading& operator=(TReading&&) = delete;
  ~TReading() {
    if (FStore) FStore->GiveBack(*FDB);
  }

  TDBBase& operator*() const noexcept { return *FDB; }
  TDBBase* operator->() const noexcept { return FDB; }
  // The store base's reads, on this connection.
  void Query(std::string_view aSQL, std::initializer_list<TDBValue> aParams, const TRowReader& aOnRow,
             bool aCache = true) {
    FDB->Query(aSQL, aParams, aOnRow, aCache);
  }
  void Query(std::string_view aSQL, std::span<const TDBValue> aParams, const TRowReader& aOnRow, bool aCache = true) {
    FDB->Query(aSQL, aParams, aOnRow, aCache);
  }
  std::int64_t QueryInt64(std::string_view aSQL, std::initializer_list<TDBValue> aParams = {},
                          std::int64_t aDefault = 0) {
    return FDB->QueryInt64(aSQL, aParams, aDefault);
  }

 private:
  friend class TDBBase;
  TReading(TDBBase& aDB, TDBBase* aStore) noexcept : FDB(&aDB), FStore(aStore) {}
  TDBBase* FDB;
  TDBBase* FStore;  // the store FDB goes back to; null when FDB is the store itself
};

// Use of a statement for one step sequence: binds nothing itself, and on leaving resets
// the statement and clears its bindings, so a cached statement is always left ready.
class TStatementUse {
 public:
  explicit TStatementUse(TStatement& aStmt) noexcept : FStmt(aStmt) {}
  ~TStatementUse() {
    FStmt.Reset();
    FStmt.ClearBindings();
  }
  TStatementUse(const TStatementUse&) = delete;
  TStatementUse& operator=(const TStatementUse&) = delete;

 private:
  TStatement& FStmt;
};

// Holder of the single instance of a store for its unit's DBConnect/DBDisconnect and
// facade. A call that obtained the instance keeps it alive until it returns, even when
// DBDisconnect runs meanwhile.
template <class TStore>
class TStoreInstance {
 public:
  // Creates the store and connects it with table creation; the instance stays in place
  // even when the returned error text is not empty.
  std::string Connect() {
    std::shared_ptr<TStore> store;
    try {
      store = std::make_shared<TStore>();
    } catch (const std::exception& e) {
      return e.what();  // e.g. the data folder could not be resolved
    }
    std::string error = store->Connect(true);
    std::shared_ptr<TStore> previous;
    {
      std::lock_guard guard(FLock);
      previous = std::exchange(FStore, std::move(store));
    }
    return error;
  }
  // Clears the reference, then frees the store (closing its connection) once no call
  // uses it any longer.
  void Disconnect() {
    std::shared_ptr<TStore> previous;
    {
      std::lock_guard guard(FLock);
      previous = std::move(FStore);
      FStore.reset();
    }
  }
  bool Active() const {
    std::lock_guard guard(FLock);
    return FStore != nullptr;
  }
  std::shared_ptr<TStore> Get() const {
    std::lock_guard guard(FLock);
    return FStore;
  }
  // The instance; raises a clear failure when the store is not connected.
  std::shared_ptr<TStore> Require(std::string_view aFileName) const {
    auto store = Get();
    if (!store) throw std::runtime_error("Database not connected: " + std::string(aFileName));
    return store;
  }

 private:
  mutable std::mutex FLock;
  std::shared_ptr<TStore> FStore;
};

}  // namespace vlm
