#include "service/stores/db_base.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>
#include <typeinfo>

#include "common/exception_name.h"
#include "common/text.h"
#include "model/errors.h"
#include "model/records.h"
#include "model/service_settings.h"
#include "service/log/debug_log.h"
#include "service/log/server_status.h"
#include "service/log/service_paths.h"
#include "service/stores/disk_reserve.h"
#include "service/stores/pg_connection.h"

namespace vlm {

// ---------------------------------------------------------------------------------------
// Failures

EDBError::EDBError(const std::string& aText, int aPrimaryCode, int aExtendedCode, std::string aSQLiteMessage)
    : std::runtime_error(aText),
      FPrimaryCode(aPrimaryCode),
      FExtendedCode(aExtendedCode),
      FSQLiteMessage(std::move(aSQLiteMessage)) {}

EDBError EDBError::FromConnection(sqlite3* aDB) {
  // sqlite3_open_v2 leaves no handle when it cannot allocate one, hence the out-of-memory code for
  // a null connection.
  if (aDB == nullptr) return FromCode(SQLITE_NOMEM);
  const int extended = sqlite3_extended_errcode(aDB);
  // The low byte of an extended code is its primary code: SQLITE_IOERR_READ is 266, and 266 & 0xff
  // gives 10, SQLITE_IOERR.
  const int primary = extended & 0xff;
  return EDBError(fmt::format("{} ({}) ({})", sqlite3_errstr(extended), primary, extended), primary, extended,
                  sqlite3_errmsg(aDB));
}

EDBError EDBError::FromCode(int aCode, std::string_view aMessage) {
  const int primary = aCode & 0xff;
  std::string message = aMessage.empty() ? std::string(sqlite3_errstr(aCode)) : std::string(aMessage);
  return EDBError(fmt::format("{} ({}) ({})", sqlite3_errstr(aCode), primary, aCode), primary, aCode,
                  std::move(message));
}

std::string FailureKindName(const std::exception& aFailure) { return ExceptionClassName(aFailure); }

bool IsDBFailure(const std::exception& aFailure, int aPrimaryCode) noexcept {
  const auto* dbFailure = dynamic_cast<const EDBError*>(&aFailure);
  return dbFailure != nullptr && dbFailure->PrimaryCode() == aPrimaryCode;
}

// Returns normally for any other failure, so a caller inside a catch block follows it with a plain
// throw to pass that failure on.
void RaiseIfDiskFull(const std::exception& aFailure) {
  const auto* dbFailure = dynamic_cast<const EDBError*>(&aFailure);
  if (dbFailure != nullptr && dbFailure->PrimaryCode() == SQLITE_FULL) throw EVLMDiskFull(dbFailure->SQLiteMessage());
}

// ---------------------------------------------------------------------------------------
// Connection

TDBConnection::~TDBConnection() { Close(); }

namespace {
// SQLite's memory statistics (none of which the service reads) take one mutex of the
// whole process around every allocation of every connection: the reading connections of
// listings that run at once and the stores' writers all queued on it. Set before SQLite
// starts, at the first connection (a process that started SQLite before keeps them).
bool WithoutMemoryStatistics() noexcept {
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  return true;
}
}  // namespace

void TDBConnection::Open(int aFlags) {
  [[maybe_unused]] static const bool kConfigured = WithoutMemoryStatistics();
  Close();
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(FPath.c_str(), &handle, aFlags, nullptr);
  if (rc != SQLITE_OK) {
    EDBError failure = handle ? EDBError::FromConnection(handle) : EDBError::FromCode(rc);
    sqlite3_close_v2(handle);
    throw failure;
  }
  sqlite3_extended_result_codes(handle, 1);
  FHandle = handle;
}

void TDBConnection::Close() noexcept {
  if (FHandle != nullptr) {
    sqlite3_close_v2(FHandle);
    FHandle = nullptr;
  }
}

// ---------------------------------------------------------------------------------------
// Values and statements

TDBValue TDBValue::Blob(std::span<const std::uint8_t> aBytes) noexcept {
  TDBValue value;
  value.FKind = EKind::Blob;
  value.FBytes = aBytes;
  return value;
}

// An empty text becomes NULL here, unlike a TDBValue made from the empty text itself, which is
// bound as a text of length zero.
TDBValue TDBValue::TextOrNull(std::string_view aValue) noexcept {
  return aValue.empty() ? TDBValue() : TDBValue(aValue);
}

namespace {

// A statement of a SQLite connection.
class TSQLiteStatement final : public IDBStatement {
 public:
  // Takes ownership of the handle: the destructor finalizes it, so a handle must not be given to
  // two of these, and copying is ruled out for the same reason.
  explicit TSQLiteStatement(sqlite3_stmt* aHandle) noexcept : FHandle(aHandle) {}
  ~TSQLiteStatement() override { sqlite3_finalize(FHandle); }
  TSQLiteStatement(const TSQLiteStatement&) = delete;
  TSQLiteStatement& operator=(const TSQLiteStatement&) = delete;

  std::string SQL() const override {
    const char* text = sqlite3_sql(FHandle);
    return text ? std::string(text) : std::string();
  }

  void Bind(int aIndex, const TDBValue& aValue) override {
    switch (aValue.Kind()) {
      case TDBValue::EKind::Null:
        Check(sqlite3_bind_null(FHandle, aIndex));
        break;
      case TDBValue::EKind::Integer:
        Check(sqlite3_bind_int64(FHandle, aIndex, aValue.Integer()));
        break;
      case TDBValue::EKind::Float:
        Check(sqlite3_bind_double(FHandle, aIndex, aValue.Float()));
        break;
      case TDBValue::EKind::Text: {
        const std::string_view text = aValue.Text();
        // SQLite binds NULL for a null pointer, so an empty view without data is given the address
        // of "" to stay an empty text. SQLITE_TRANSIENT makes SQLite copy the bytes, so the
        // caller's text need not outlive the call.
        Check(sqlite3_bind_text64(FHandle, aIndex, text.data() ? text.data() : "", text.size(), SQLITE_TRANSIENT,
                                  SQLITE_UTF8));
        break;
      }
      case TDBValue::EKind::Blob: {
        // Some byte to point at: with a null pointer an empty blob would be bound as NULL instead
        // of a blob of length zero.
        static const std::uint8_t kEmpty = 0;
        const auto bytes = aValue.Bytes();
        Check(sqlite3_bind_blob64(FHandle, aIndex, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(),
                                  SQLITE_TRANSIENT));
        break;
      }
    }
  }

  void ClearBindings() noexcept override { sqlite3_clear_bindings(FHandle); }
  void Reset() noexcept override { sqlite3_reset(FHandle); }
  int Step() override { return sqlite3_step(FHandle); }
  int ColumnCount() const noexcept override { return sqlite3_column_count(FHandle); }
  int ColumnType(int aColumn) const noexcept override { return sqlite3_column_type(FHandle, aColumn); }
  std::int64_t ColumnInt64(int aColumn) const noexcept override { return sqlite3_column_int64(FHandle, aColumn); }
  double ColumnDouble(int aColumn) const noexcept override { return sqlite3_column_double(FHandle, aColumn); }

  void ReadText(int aColumn, std::string& aText) const override {
    // The text is fetched before its length, because sqlite3_column_text may convert the value and
    // the byte count must be that of the converted text. NULL is read as an empty text; the length
    // keeps embedded zero characters.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(FHandle, aColumn));
    if (text == nullptr)
      aText.clear();
    else
      aText.assign(text, static_cast<size_t>(sqlite3_column_bytes(FHandle, aColumn)));
  }

  std::vector<std::uint8_t> ColumnBlob(int aColumn) const override {
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(FHandle, aColumn));
    // SQLite returns a null pointer for a blob of length zero as well as for NULL, so both come
    // back as an empty vector; ColumnType tells them apart.
    if (bytes == nullptr) return {};
    return std::vector<std::uint8_t>(bytes, bytes + sqlite3_column_bytes(FHandle, aColumn));
  }

  sqlite3_stmt* SQLiteHandle() const noexcept override { return FHandle; }

 private:
  void Check(int aResult) {
    if (aResult == SQLITE_OK) return;
    sqlite3* db = sqlite3_db_handle(FHandle);
    // A bind failure (range, too big) is reported on the connection as well.
    if (db != nullptr && sqlite3_extended_errcode(db) == aResult) throw EDBError::FromConnection(db);
    // When the connection's last error is another one, its message would describe the wrong
    // failure, so the text is made from the code alone.
    throw EDBError::FromCode(aResult);
  }

  sqlite3_stmt* FHandle;
};

}  // namespace

// A null handle gives an empty statement, which RetryStep and RetryStepReset refuse.
TStatement::TStatement(sqlite3_stmt* aHandle)
    : FImpl(aHandle ? std::make_unique<TSQLiteStatement>(aHandle) : nullptr) {}

TStatement::~TStatement() = default;

void TStatement::BindAll(std::span<const TDBValue> aValues) {
  // SQL parameters are numbered from 1, not 0.
  int index = 1;
  for (const TDBValue& value : aValues) Bind(index++, value);
}

// ---------------------------------------------------------------------------------------
// Store base

namespace {

// Tells Guarded which failures may pass when the same attempt is made again. The two extended
// codes are picked out because their primary codes, SQLITE_ERROR and SQLITE_READONLY, are
// otherwise final.
bool IsRetryable(const EDBError& aFailure) {
  switch (aFailure.PrimaryCode()) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_MISUSE:
      return true;
    default:
      return aFailure.ExtendedCode() == 513 /* SQLITE_ERROR_RETRY */ ||
             aFailure.ExtendedCode() == SQLITE_READONLY_CANTLOCK;
  }
}

// The database file and the companions SQLite keeps beside it.
constexpr const char* kCompanionSuffixes[] = {"", "-wal", "-shm", "-journal"};

std::string QuotedIdentifier(std::string_view aName) {
  std::string quoted = "\"";
  for (char c : aName) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  quoted += '"';
  return quoted;
}

}  // namespace

// Only works out the path; nothing is opened until Connect.
TDBBase::TDBBase(std::string_view aFileName, EDBDurability aDurability)
    : FFileName(aFileName), FDurability(aDurability), FDB((ServiceDataFolder() / std::string(aFileName)).string()) {
  WriteDebugPair(ESL_Debug, "TDBBase.Create", aFileName);
}

TDBBase::TDBBase(std::string_view aFileName, EDBDurability aDurability, TUntraced)
    : FFileName(aFileName),
      FDurability(aDurability),
      FDB((ServiceDataFolder() / std::string(aFileName)).string()),
      FTraced(false) {}

TDBBase::~TDBBase() {
  StopGroupCommits();
  if (FTraced) WriteDebugLine(ESL_Debug, "TDBBase.Destroy");
  CloseReaders();
  std::lock_guard lock(FLock);
  DropCachedStatements();
  FPg.reset();
  FDB.Close();
}

bool TDBBase::IsOpen() const noexcept { return FPg ? FPg->IsOpen() : FDB.IsOpen(); }

bool TDBBase::InTransaction() const noexcept {
  if (FPg) return FPg->InTransaction();
  // SQLite leaves autocommit mode between BEGIN and the end of the transaction, so 0 means that
  // one is open.
  return FDB.IsOpen() && sqlite3_get_autocommit(FDB.Handle()) == 0;
}

EDBError TDBBase::LastFailure() const { return FPg ? FPg->LastFailure() : EDBError::FromConnection(FDB.Handle()); }

std::int64_t TDBBase::Changes() const noexcept { return FPg ? FPg->Changes() : sqlite3_changes64(FDB.Handle()); }

void TDBBase::ConnectPostgreSql(const std::string& aURI) {
  FPg = std::make_shared<TPgConnection>(aURI, FDurability);
  FBackend = EDBBackend::PostgreSQL;
  FPg->Open();
}

namespace {
// The advisory lock of schema upgrades (any number; the same for every node).
constexpr std::int64_t kSchemaLock = 0x564c4d5343484d41;  // "VLMSCHMA"
// One row per store, keyed by the store's file name, so that stores sharing a PostgreSQL database
// upgrade independently of each other.
constexpr const char* kSchemaTable =
    "CREATE TABLE IF NOT EXISTS vlm_schema_version (store TEXT PRIMARY KEY NOT NULL, version BIGINT NOT NULL)";
}  // namespace

std::int64_t TDBBase::PostgreSqlSchemaVersion() {
  std::lock_guard lock(FLock);
  // The table is looked up first, because selecting from a missing one would fail, and in
  // PostgreSQL a failed statement also spoils a surrounding transaction.
  if (QueryInt64("SELECT count(*) FROM pg_tables WHERE schemaname = current_schema() AND tablename = "
                 "'vlm_schema_version'") == 0)
    return 0;
  return QueryInt64("SELECT version FROM vlm_schema_version WHERE store = ?", {TDBValue(FFileName)});
}

// Steps are numbered from 1 by their position: with three steps and a stored version of 2, only
// the third runs and 3 is stored. A new step must therefore go at the end, and existing ones must
// keep their places. All of it is one transaction, so a step that throws leaves neither its
// changes nor a new version.
void TDBBase::UpgradePostgreSqlSchema(std::initializer_list<std::function<void()>> aSteps) {
  std::lock_guard lock(FLock);
  Transaction([&] {
    // Taken before the version is read, so that of two nodes starting together the second waits
    // and then finds the work done. PostgreSQL releases this lock itself when the transaction
    // ends, by commit or rollback.
    Execute("SELECT pg_advisory_xact_lock(?)", {TDBValue(static_cast<long long>(kSchemaLock))});
    Execute(kSchemaTable);
    const std::int64_t version =
        QueryInt64("SELECT version FROM vlm_schema_version WHERE store = ?", {TDBValue(FFileName)});
    std::int64_t step = 0;
    for (const auto& upgrade : aSteps) {
      // The counter moves for skipped steps too, so after the loop it holds the number of steps.
      if (++step > version) upgrade();
    }
    // A stored version equal to or above the number of steps is left alone, so it is never
    // lowered.
    if (step > version)
      Execute(
          "INSERT INTO vlm_schema_version (store, version) VALUES (?, ?) ON CONFLICT (store) DO UPDATE SET "
          "version = excluded.version",
          {TDBValue(FFileName), TDBValue(static_cast<long long>(step))});
  });
}

void TDBBase::SetRetryPolicy(TDBRetryPolicy aPolicy) {
  std::vector<TDBBase*> readers;
  {
    std::lock_guard pool(FReadersLock);
    FReaderPolicy = aPolicy;
    for (const auto& reader : FReaders) readers.push_back(reader.get());
  }
  // Each under its own lock, after the listing that holds it (not under the pool's lock,
  // which a listing may want meanwhile).
  for (TDBBase* reader : readers) reader->SetRetryPolicy(aPolicy);
  std::lock_guard lock(FLock);
  FPolicy = std::move(aPolicy);
  if (!FPg && FDB.IsOpen()) sqlite3_busy_timeout(FDB.Handle(), static_cast<int>(FPolicy.BusyTimeout.count()));
}

std::unique_ptr<TDBBase> TDBBase::OpenReader(bool aTraced, TDBRetryPolicy aPolicy) const {
  auto reader = aTraced ? std::unique_ptr<TDBBase>(new TDBBase(FFileName, FDurability))
                        : std::unique_ptr<TDBBase>(new TDBBase(FFileName, FDurability, TUntraced{}));
  reader->FPolicy = std::move(aPolicy);
  // Only ever used under its own lock (TDBBase::Query and the primitives take it): SQLite's
  // own mutex around every call (every column read of a listing) would only repeat it.
  reader->FDB.Open(SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  sqlite3_busy_timeout(reader->FDB.Handle(), static_cast<int>(reader->FPolicy.BusyTimeout.count()));
  return reader;
}

void TDBBase::CloseReaders() noexcept {
  std::vector<std::unique_ptr<TDBBase>> readers;
  {
    std::lock_guard pool(FReadersLock);
    readers.swap(FReaders);
    FIdleReaders.clear();
    FReadersFull = false;
  }
  for (auto& reader : readers) reader.reset();  // the first (traced) one first
}

TDBBase::TReading TDBBase::Reading() {
  std::unique_lock pool(FReadersLock);
  if (FReaders.empty()) return TReading(*this, nullptr);
  for (;;) {
    if (!FIdleReaders.empty()) {
      // The one given back last: in a row of listings one after the other, always the same.
      TDBBase* reader = FIdleReaders.back();
      FIdleReaders.pop_back();
      return TReading(*reader, this);
    }
    if (!FReadersFull && FReaders.size() + FReadersOpening < FReadersMost) {
      ++FReadersOpening;
      TDBRetryPolicy policy = FReaderPolicy;
      pool.unlock();
      std::unique_ptr<TDBBase> reader;
      try {
        reader = OpenReader(false, std::move(policy));
      } catch (const std::exception&) {
        // Below: the listings share the connections open.
      }
      pool.lock();
      --FReadersOpening;
      if (reader) {
        TDBBase& opened = *reader;
        FReaders.push_back(std::move(reader));
        return TReading(opened, this);
      }
      // The file takes no further connection now (descriptors, memory): no more are tried.
      FReadersFull = true;
      continue;
    }
    FReaderGivenBack.wait(pool);
  }
}

void TDBBase::GiveBack(TDBBase& aReader) noexcept {
  {
    std::lock_guard pool(FReadersLock);
    FIdleReaders.push_back(&aReader);
  }
  FReaderGivenBack.notify_one();
}

std::chrono::steady_clock::time_point TDBBase::RetryClock() const {
  return FPolicy.Clock ? FPolicy.Clock() : std::chrono::steady_clock::now();
}

void TDBBase::DropCachedStatements() noexcept { FCache.clear(); }

std::string TDBBase::Connect(bool aCreateTables) {
  WriteDebugLine(ESL_Debug, "TDBBase.Connect");
  std::lock_guard lock(FLock);
  CloseReaders();
  try {
    DropCachedStatements();
    FPg.reset();
    FBackend = EDBBackend::SQLite;
    FDB.Close();
    if (FSharedPg) {
      // The tables are made or upgraded by the store, inside the owner's transaction.
      FPg = FSharedPg;
      FBackend = EDBBackend::PostgreSQL;
      return {};
    }
    const TDatabaseChoice database = ConfiguredDatabase();
    if (database.Backend == EDBBackend::PostgreSQL && FPostgreSQLAllowed) {
      // The tables are made or upgraded by the store (UpgradePostgreSqlSchema).
      ConnectPostgreSql(database.ConnectionURI);
      return {};
    }
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX;
    if (aCreateTables && !std::filesystem::exists(FDB.Path())) {
      flags |= SQLITE_OPEN_CREATE;
      FCreateTables = true;
    }
    FDB.Open(flags);
    // SQLite gives the journal files the mode of the database file: the service's user's
    // alone, like every file of the data folder.
    for (const char* suffix : kCompanionSuffixes) RestrictToOwner(FDB.Path() + suffix);
    sqlite3_busy_timeout(FDB.Handle(), static_cast<int>(FPolicy.BusyTimeout.count()));
    if (!FCreateTables) QuickCheck();
    Execute("PRAGMA foreign_keys = ON;", {}, false);
    Execute("PRAGMA locking_mode = NORMAL;", {}, false);
    Execute("PRAGMA journal_mode = WAL;", {}, false);
    Execute(FDurability == EDBDurability::Durable ? "PRAGMA synchronous = FULL;" : "PRAGMA synchronous = OFF;", {},
            false);
    if (TServiceSettings::ReadText(kTestMaxPageCountFileSetting).value_or("") == FFileName) {
      if (const auto pages = TServiceSettings::ReadInt(kTestMaxPageCountSetting); pages && *pages > 0)
        Execute(fmt::format("PRAGMA max_page_count = {};", *pages), {}, false);
    }
    if (FReadersMost > 0) {
      // The first reading connection now; the others when listings run at once.
      auto reader = OpenReader(true, FPolicy);
      std::lock_guard pool(FReadersLock);
      FReaderPolicy = FPolicy;
      FIdleReaders.push_back(reader.get());
      FReaders.push_back(std::move(reader));
    }
  } catch (const std::exception& e) {
    CloseReaders();
    DropCachedStatements();
    FPg.reset();
    FDB.Close();
    return e.what();
  }
  return {};
}

void TDBBase::QuickCheck() {
  std::string problems;
  Query(
      "PRAGMA quick_check(3);", {},
      [&](const TStatement& row) {
        const std::string text = row.ColumnText(0);
        if (text != "ok") problems += (problems.empty() ? "" : "; ") + text;
      },
      false);
  if (problems.empty()) return;
  // Line breaks become blanks so that the failure stays on one line in the log.
  std::replace(problems.begin(), problems.end(), '\n', ' ');
  const std::string detail = CutOutsideText(problems, 400);
  throw EDBError(
      fmt::format("{} ({}) ({}): {}", sqlite3_errstr(SQLITE_CORRUPT), SQLITE_CORRUPT, SQLITE_CORRUPT, detail),
      SQLITE_CORRUPT, SQLITE_CORRUPT, detail);
}

int TDBBase::Guarded(EPrimitive aKind, std::string_view aSQL, const std::function<int()>& aAttempt) {
  static constexpr const char* kNames[] = {"LockPrepare", "RetryStep", "RetryStepReset"};
  const char* name = kNames[static_cast<int>(aKind)];
  std::optional<std::chrono::steady_clock::time_point> firstFailure;
  // A loop, not a recursion: a database locked for long must not deepen the stack.
  for (;;) {
    try {
      const int rc = aAttempt();
      if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return rc;
      EDBError failure = LastFailure();
      // An attempt that runs again when it fails (SendTogether) is neither logged nor retried.
      if (FQuiet) throw failure;
      if (!IsRetryable(failure)) {
        LogServerStatus(ESL_Error, fmt::format("{} failed on SQL [{}]: {}", name, aSQL, failure.what()), true);
        throw failure;
      }
      const auto now = RetryClock();
      if (!firstFailure) {
        firstFailure = now;
      } else if (now - *firstFailure >= FPolicy.Limit) {
        LogServerStatus(ESL_Error, fmt::format("{} took too long on SQL [{}]", name, aSQL), true);
        throw failure;
      }
    } catch (const EDBError&) {
      throw;
    } catch (const std::exception& e) {
      // Not a SQLite failure: never retried.
      if (!FQuiet) LogServerStatus(ESL_Error, fmt::format("{} failed on SQL [{}]: {}", name, aSQL, e.what()), true);
      throw;
    }
    std::this_thread::yield();
  }
}

// Returns a statement that the caller owns. It raises when the store is not connected, and for SQL
// it cannot prepare.
TStatement TDBBase::LockPrepare(std::string_view aStmt) {
  WriteDebugPair(ESL_Debug, "TDBBase.LockPrepare", aStmt);
  std::lock_guard lock(FLock);
  if (!IsOpen()) throw std::runtime_error("Database not connected: " + FFileName);
  if (FPg) {
    std::unique_ptr<IDBStatement> statement;
    Guarded(EPrimitive::Prepare, aStmt, [&] {
      auto prepared = FPg->Prepare(aStmt);
      statement = std::move(prepared.Statement);
      return prepared.Code;
    });
    return TStatement(std::move(statement));
  }
  sqlite3_stmt* handle = nullptr;
  Guarded(EPrimitive::Prepare, aStmt, [&] {
    return sqlite3_prepare_v2(FDB.Handle(), aStmt.data(), static_cast<int>(aStmt.size()), &handle, nullptr);
  });
  // SQLite reports success but gives no statement for a text of blanks or comments alone.
  if (handle == nullptr) throw std::runtime_error(fmt::format("No statement in SQL [{}]", aStmt));
  return TStatement(handle);
}

int TDBBase::RetryStep(TStatement& aStmt) {
  if (!aStmt) throw std::runtime_error("RetryStep without a statement");
  std::lock_guard lock(FLock);
  const std::string sql = aStmt.SQL();
  return Guarded(EPrimitive::Step, sql, [&] { return aStmt.Step(); });
}

// For statements whose result is not read: after a row or the end the statement is reset at once,
// so no column can be read afterwards. With any other code it is not reset here, and Guarded
// judges the failure.
int TDBBase::RetryStepReset(TStatement& aStmt) {
  if (!aStmt) throw std::runtime_error("RetryStepReset without a statement");
  std::lock_guard lock(FLock);
  const std::string sql = aStmt.SQL();
  return Guarded(EPrimitive::StepReset, sql, [&] {
    const int rc = aStmt.Step();
    if (rc == SQLITE_ROW || rc == SQLITE_DONE) aStmt.Reset();
    return rc;
  });
}

bool TDBBase::IndexExists(std::string_view aIndexName) {
  WriteDebugPair(ESL_Debug, "TDBBase.IndexExists", aIndexName);
  try {
    std::lock_guard lock(FLock);
    if (!IsOpen()) return false;
    // PostgreSQL folds unquoted names to lower case, so the given name is folded before it is
    // compared.
    if (FPg)
      return QueryInt64("SELECT count(*) FROM pg_indexes WHERE schemaname = current_schema() AND indexname = lower(?)",
                        {TDBValue(aIndexName)}) > 0;
    TStatement stmt = LockPrepare(fmt::format("PRAGMA index_info({});", QuotedIdentifier(aIndexName)));
    return RetryStep(stmt) == SQLITE_ROW;
  } catch (const std::exception& e) {
    LogFailure(fmt::format("TDBBase.IndexExists: {}", aIndexName), e);
    return false;
  }
}

bool TDBBase::ColumnExists(std::string_view aTableName, std::string_view aColumnName) {
  WriteDebugTriple(ESL_Debug, "TDBBase.ColumnExists", aTableName, aColumnName);
  try {
    std::lock_guard lock(FLock);
    if (!IsOpen()) return false;
    if (FPg)
      return QueryInt64(
                 "SELECT count(*) FROM information_schema.columns WHERE table_schema = current_schema() AND "
                 "table_name = lower(?) AND column_name = lower(?)",
                 {TDBValue(aTableName), TDBValue(aColumnName)}) > 0;
    TStatement stmt = LockPrepare(fmt::format("PRAGMA table_info({});", QuotedIdentifier(aTableName)));
    while (RetryStep(stmt) == SQLITE_ROW) {
      // Column 1 of table_info is the column's name; it is compared without regard to case, as
      // SQLite treats names.
      if (!stmt.IsNull(1) && SameTextASCII(stmt.ColumnText(1), aColumnName)) return true;
    }
    return false;
  } catch (const std::exception& e) {
    LogFailure(fmt::format("TDBBase.ColumnExists: {}.{}", aTableName, aColumnName), e);
    return false;
  }
}

// The exact SQL text is the key, so a text with values formatted into it would add an entry for
// each value; such statements are run with aCache false. The reference points into FCache and ends
// when DropCachedStatements clears it.
TStatement& TDBBase::Cached(std::string_view aSQL) {
  std::lock_guard lock(FLock);
  std::string key(aSQL);
  if (auto it = FCache.find(key); it != FCache.end()) return it->second;
  TStatement stmt = LockPrepare(aSQL);
  return FCache.emplace(std::move(key), std::move(stmt)).first->second;
}

std::int64_t TDBBase::Execute(std::string_view aSQL, std::initializer_list<TDBValue> aParams, bool aCache) {
  return Execute(aSQL, std::span<const TDBValue>(aParams.begin(), aParams.size()), aCache);
}

std::int64_t TDBBase::Execute(std::string_view aSQL, std::span<const TDBValue> aParams, bool aCache) {
  std::lock_guard lock(FLock);
  // Declared before the TStatementUse below, so an uncached statement outlives the object that
  // refers to it.
  TStatement own;
  TStatement& stmt = aCache ? Cached(aSQL) : (own = LockPrepare(aSQL));
  TStatementUse use(stmt);
  stmt.BindAll(aParams);
  while (RetryStep(stmt) == SQLITE_ROW) {}
  return Changes();
}

void TDBBase::Query(std::string_view aSQL, std::initializer_list<TDBValue> aParams, const TRowReader& aOnRow,
                    bool aCache) {
  Query(aSQL, std::span<const TDBValue>(aParams.begin(), aParams.size()), aOnRow, aCache);
}

// aOnRow runs with FLock held and the statement in mid-step. It may use the store again, but not
// with the same cached SQL, which would take this very statement.
void TDBBase::Query(std::string_view aSQL, std::span<const TDBValue> aParams, const TRowReader& aOnRow, bool aCache) {
  std::lock_guard lock(FLock);
  TStatement own;
  TStatement& stmt = aCache ? Cached(aSQL) : (own = LockPrepare(aSQL));
  TStatementUse use(stmt);
  stmt.BindAll(aParams);
  while (RetryStep(stmt) == SQLITE_ROW) aOnRow(stmt);
}

std::int64_t TDBBase::QueryInt64(std::string_view aSQL, std::initializer_list<TDBValue> aParams,
                                 std::int64_t aDefault) {
  std::lock_guard lock(FLock);
  TStatement& stmt = Cached(aSQL);
  TStatementUse use(stmt);
  stmt.BindAll(std::span<const TDBValue>(aParams.begin(), aParams.size()));
  // The default stands for "no row"; a row holding NULL is read by SQLite as 0 instead.
  return RetryStep(stmt) == SQLITE_ROW ? stmt.ColumnInt64(0) : aDefault;
}

// Commits what aBody does as a whole or, when it throws, rolls it back and passes the failure on.
// A nested call has no rollback of its own: its failure must reach the outer call, or what it had
// written so far is committed with the rest.
void TDBBase::Transaction(const std::function<void()>& aBody) {
  std::lock_guard lock(FLock);
  if (InTransaction()) {
    // Already inside this store's transaction: the outer one commits.
    aBody();
    return;
  }
  // IMMEDIATE takes SQLite's write lock at the start, so waiting for another writer happens before
  // the body has done anything, not halfway through it.
  Execute("BEGIN IMMEDIATE;");
  try {
    aBody();
    Execute("COMMIT;");
  } catch (...) {
    // SQLite ends the transaction itself on some failures, such as a full disk; a ROLLBACK would
    // then fail. After a failed COMMIT it may still be open and is undone here.
    if (InTransaction()) {
      try {
        Execute("ROLLBACK;");
      } catch (...) {
        // The failure of the body is the one to report.
      }
    }
    throw;
  }
}

void TDBBase::GroupedWrite(const std::function<void()>& aWrite) {
  if (FLock.HeldByCurrentThread()) {
    // A caller inside a step sequence of this store (or the leader of a group that logs
    // about this store) cannot wait for a group that needs its lock.
    aWrite();
    return;
  }
  TGroupedWrite mine;
  mine.Write = &aWrite;
  std::unique_lock queue(FGroupLock);
  FGroupPeak = std::max(FGroupPeak, ++FGroupWriters);
  FGroupQueue.push_back(&mine);
  // The gathering leader looks again only once as many writes wait as it waits for.
  if (FGroupGathering && FGroupQueue.size() >= FGroupPeak) FGroupArrived.notify_one();
  while (!mine.Done) {
    if (FGroupCommitting) {
      // A commit is running: this write goes with the next one.
      FGroupChanged.wait(queue);
      continue;
    }
    LeadGroupCommit(queue);
  }
  --FGroupWriters;
  if (mine.Failure) std::rethrow_exception(mine.Failure);
}

void TDBBase::GroupedWriteThen(std::function<void()> aWrite, std::function<void(std::exception_ptr)> aDone) {
  if (FLock.HeldByCurrentThread()) {
    std::exception_ptr failure;
    try {
      aWrite();
    } catch (...) {
      failure = std::current_exception();
    }
    aDone(failure);
    return;
  }
  auto mine = std::make_unique<TGroupedWrite>();
  mine->OwnWrite = std::move(aWrite);
  mine->Write = &mine->OwnWrite;
  mine->Then = std::move(aDone);
  std::lock_guard queue(FGroupLock);
  if (!FGroupThread.joinable()) FGroupThread = std::thread([this] { GroupCommitThread(); });
  FGroupQueue.push_back(mine.release());
  ++FGroupLater;
  if (FGroupGathering && FGroupQueue.size() >= FGroupPeak) FGroupArrived.notify_one();
  if (!FGroupCommitting) FGroupChanged.notify_all();
}

namespace {
// While the leader gathers, the writers still to come are given up once none came for
// this long: they are busy elsewhere, and the ones queued need not wait for them.
constexpr std::chrono::microseconds kGroupQuietTime{300};
}  // namespace

void TDBBase::LeadGroupCommit(std::unique_lock<std::mutex>& aQueue) {
  // Lead the next commit with every write queued so far. Writers that keep writing come
  // back together once their commit is done: while fewer wait than took part lately,
  // wait a moment for the others as long as they keep coming, so that they share one
  // commit instead of splitting into groups that take turns.
  //
  // Not on PostgreSQL: there a group's commit costs mostly the server's work on each of
  // its rows, not the sync, and a commit thread that waits for the late writers sits idle
  // while they could already go with the next group.
  FGroupCommitting = true;
  if (FGroupGathers && FGroupQueue.size() < FGroupPeak && FBackend != EDBBackend::PostgreSQL) {
    FGroupGathering = true;
    const auto deadline = std::chrono::steady_clock::now() + kGroupGatherTime;
    for (;;) {
      const std::size_t before = FGroupQueue.size();
      const auto until = std::min(deadline, std::chrono::steady_clock::now() + kGroupQuietTime);
      if (FGroupArrived.wait_until(aQueue, until, [&] { return FGroupQueue.size() >= FGroupPeak; })) break;
      if (FGroupQueue.size() == before || std::chrono::steady_clock::now() >= deadline) break;
    }
    FGroupGathering = false;
  }
  std::vector<TGroupedWrite*> group;
  group.swap(FGroupQueue);
  // One small group (a writer that was late) does not make the next ones stop waiting
  // for the others: the size to wait for shrinks by a quarter a group at most.
  FGroupPeak = std::max(group.size(), FGroupPeak - (FGroupPeak + 3) / 4);
  FGroupLater = 0;
  aQueue.unlock();
  CommitGroup(group);
  aQueue.lock();
  // A waiting writer's entry lives on that writer's stack and is gone as soon as it sees
  // its write done and the lock is free: the writes that do not wait are picked out now.
  std::vector<TGroupedWrite*> later;
  for (TGroupedWrite* write : group) {
    if (write->Then) later.push_back(write);
    write->Done = true;
  }
  FGroupCommitting = false;
  FGroupChanged.notify_all();
  if (later.empty()) return;
  // The writes that do not wait: their completions, in the order of the writes, while
  // the next group may already commit.
  aQueue.unlock();
  HandOverCompletions(std::move(later));
  aQueue.lock();
}

void TDBBase::RunCompletions(const std::vector<TGroupedWrite*>& aGroup) noexcept {
  for (TGroupedWrite* write : aGroup) {
    std::unique_ptr<TGroupedWrite> owned(write);
    try {
      owned->Then(owned->Failure);
    } catch (...) {
      // A completion must not raise; the others still run.
    }
  }
}

void TDBBase::HandOverCompletions(std::vector<TGroupedWrite*> aLater) {
  {
    std::unique_lock queue(FThenLock);
    if (FThenStop) {
      // The store is going: whatever still commits completes on the committing thread.
      queue.unlock();
      return RunCompletions(aLater);
    }
    if (!FThenThread.joinable()) FThenThread = std::thread([this] { CompletionThread(); });
    FThenQueue.push_back(std::move(aLater));
  }
  FThenQueued.notify_one();
}

void TDBBase::CompletionThread() {
  std::unique_lock queue(FThenLock);
  for (;;) {
    FThenQueued.wait(queue, [&] { return !FThenQueue.empty() || FThenStop; });
    if (FThenQueue.empty()) return;
    std::vector<TGroupedWrite*> group = std::move(FThenQueue.front());
    FThenQueue.pop_front();
    queue.unlock();
    RunCompletions(group);
    queue.lock();
  }
}

// Leads commits for writes that nobody waits for. A GroupedWrite caller may take them along first;
// the count is then 0 again and the thread goes on sleeping.
void TDBBase::GroupCommitThread() {
  std::unique_lock queue(FGroupLock);
  for (;;) {
    FGroupChanged.wait(queue,
                       [&] { return (FGroupLater > 0 && !FGroupCommitting) || (FGroupStop && FGroupLater == 0); });
    // With nothing left to commit, the wait ends only on a stop request, so writes queued before
    // the stop are still committed.
    if (FGroupLater == 0) return;
    LeadGroupCommit(queue);
  }
}

void TDBBase::StopGroupCommits() noexcept {
  std::thread thread;
  {
    std::lock_guard queue(FGroupLock);
    FGroupStop = true;
    thread = std::move(FGroupThread);
  }
  FGroupChanged.notify_all();
  if (thread.joinable()) thread.join();
  // Every commit is done: the completions still queued run before the thread ends.
  {
    std::lock_guard queue(FThenLock);
    FThenStop = true;
    thread = std::move(FThenThread);
  }
  FThenQueued.notify_all();
  if (thread.joinable()) thread.join();
}

// Does not throw: each write's outcome is left in its Failure, null for success. FLock is held
// from the first write to the last, so no other thread's statements come between them.
void TDBBase::CommitGroup(std::span<TGroupedWrite* const> aGroup) noexcept {
  std::unique_lock<TStoreLock> lock;
  try {
    lock = Lock();
    // A single write gains nothing from a shared transaction and goes straight to the loop below.
    if (aGroup.size() > 1 && CommitTogether(aGroup)) return;
  } catch (...) {
    // Each write is tried on its own below and reports its own failure.
  }
  // Nothing of the group was committed: each write on its own, with its own outcome.
  for (TGroupedWrite* write : aGroup) {
    // Clears what the abandoned common attempt left here, as the write now runs again and may
    // succeed.
    write->Failure = nullptr;
    try {
      // Only when taking the lock failed above; a failure here is reported for this write and
      // tried again for the next.
      if (!lock) lock = Lock();
      (*write->Write)();
    } catch (...) {
      write->Failure = std::current_exception();
    }
  }
}

TDBBase::ESentTogether TDBBase::SendTogether(std::span<TGroupedWrite* const> aGroup) {
  const auto rollback = [this] {
    if (!InTransaction()) return;
    try {
      Execute("ROLLBACK;");
    } catch (...) {
      // Nothing of the group stays either way: the writes run again.
    }
  };
  {
    // Nothing of this attempt is logged or retried: when it fails, every write runs again.
    FQuiet = true;
    struct TLoud {
      bool& quiet;
      ~TLoud() { quiet = false; }
    } loud{FQuiet};
    bool sent = false, committed = false;
    try {
      if (FPg->BeginPipeline() == SQLITE_OK) {
        try {
          Execute("BEGIN IMMEDIATE;");
          for (TGroupedWrite* write : aGroup) (*write->Write)();
          // With no count of changed rows to check first, the commit goes along: when
          // anything before it fails, PostgreSQL skips it.
          committed = !FPg->PipelineHasCountsToCheck();
          if (committed) Execute("COMMIT;");
          sent = FPg->EndPipeline() == SQLITE_OK;
        } catch (...) {
          FPg->EndPipeline();
        }
      }
    } catch (...) {
      // As a failed attempt.
    }
    if (!sent) {
      rollback();
      return ESentTogether::NotSent;
    }
    if (committed) return ESentTogether::Committed;
  }
  try {
    Execute("COMMIT;");
    return ESentTogether::Committed;
  } catch (...) {
    rollback();
    return ESentTogether::CommitFailed;
  }
}

bool TDBBase::CommitTogether(std::span<TGroupedWrite* const> aGroup) {
  // (A connection shared with a transaction of its owner, ShareConnection, is left the
  // way it has always gone.)
  if (FPg && !InTransaction()) {
    switch (SendTogether(aGroup)) {
      case ESentTogether::Committed:
        return true;
      case ESentTogether::CommitFailed:
        return false;
      case ESentTogether::NotSent:
        break;  // one write failed, or the connection: savepoints tell each write's own outcome
    }
  }
  const auto inTransaction = [this] { return InTransaction(); };
  const auto rollback = [&] {
    if (!inTransaction()) return;
    try {
      Execute("ROLLBACK;");
    } catch (...) {
      // The writes run again on their own and report their own failures.
    }
  };
  Execute("BEGIN IMMEDIATE;");
  for (TGroupedWrite* write : aGroup) {
    try {
      Execute("SAVEPOINT grouped_write;");
      (*write->Write)();
      Execute("RELEASE grouped_write;");
    } catch (...) {
      write->Failure = std::current_exception();
      // Most failures undo only their own statement; some end the whole transaction.
      try {
        if (!inTransaction()) return false;
        Execute("ROLLBACK TO grouped_write;");
        Execute("RELEASE grouped_write;");
      } catch (...) {
        rollback();
        return false;
      }
    }
  }
  try {
    Execute("COMMIT;");
    return true;
  } catch (...) {
    rollback();
    return false;
  }
}

// Returns the number of rows deleted. Table and condition go into the SQL as they are, so values
// belong in aParams. On SQLite a full disk switches to small steps, each committed on its own
// unless a transaction is open; a later failure then leaves the earlier steps deleted.
std::int64_t TDBBase::DeleteWhere(std::string_view aTable, std::string_view aWhere, std::span<const TDBValue> aParams) {
  constexpr int kRowsPerStep = 256;
  std::lock_guard lock(FLock);
  if (FPg) {
    // The database server keeps room for its own log: one statement, without steps.
    try {
      return Execute(fmt::format("DELETE FROM {} WHERE {}", aTable, aWhere), aParams, false);
    } catch (const std::exception& e) {
      RaiseIfDiskFull(e);
      throw;
    }
  }
  try {
    return Execute(fmt::format("DELETE FROM {} WHERE {}", aTable, aWhere), aParams, false);
  } catch (const std::exception& e) {
    // Deleting needs space too, because changed pages are first written to the log. The failed
    // statement deleted nothing, so the steps below start from zero.
    if (!IsDBFailure(e, SQLITE_FULL)) throw;
    if (TDiskReserve::Release())
      LogServerStatus(ESL_Warning, fmt::format("{}: the disk is full; the space kept back for deletes is used and "
                                               "the rows are deleted in steps",
                                               FFileName));
  }
  // The log's pages go into the file (which may grow by pages the log still holds), so
  // that the next step writes the log from its start again instead of making it longer.
  const auto checkpoint = [this] {
    try {
      Execute("PRAGMA wal_checkpoint(PASSIVE);", {}, false);
    } catch (const std::exception&) {
      // Logged; the log then grows by the next step instead.
    }
  };
  // Run once before the first step, so that it already finds the log emptied as far as possible.
  checkpoint();
  std::int64_t deleted = 0;
  for (int rows = kRowsPerStep;;) {
    std::int64_t changed = 0;
    bool stepped = true;
    try {
      // The inner SELECT limits the step through rowid, so the table must have one. The text
      // changes with the row count and is therefore not cached.
      changed = Execute(fmt::format("DELETE FROM {0} WHERE rowid IN (SELECT rowid FROM {0} WHERE {1} LIMIT {2})",
                                    aTable, aWhere, rows),
                        aParams, false);
    } catch (const std::exception& e) {
      // Large rows: fewer per step, down to one.
      if (!IsDBFailure(e, SQLITE_FULL) || rows == 1) {
        RaiseIfDiskFull(e);
        throw;
      }
      // From 256 rows the step can halve eight times before it reaches one; a single row that
      // still does not fit ends in EVLMDiskFull.
      rows /= 2;
      // Without this the 0 rows of the failed step would look like the end of the work.
      stepped = false;
    }
    deleted += changed;
    checkpoint();
    // A step that deletes fewer rows than it was allowed was the last: 600 matching rows go as
    // 256, 256 and 88. With exactly 512, a third step that deletes none ends the loop.
    if (stepped && changed < rows) return deleted;
  }
}

void TDBBase::LogFailure(std::string_view aOperation, const std::exception& aFailure) {
  LogServerStatus(ESL_Error, fmt::format("{}: {} ({})", aOperation, aFailure.what(), FailureKindName(aFailure)));
}

}  // namespace vlm
