#include "service/stores/pg_connection.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <charconv>
#include <chrono>
#include <thread>
#include <optional>
#include <utility>
#include <vector>

namespace vlm {

namespace {

// A constraint failure in SQLite's words, with the names as PostgreSQL gives them (lower
// case): "UNIQUE constraint failed: t.a, t.b", "NOT NULL constraint failed: t.a",
// "FOREIGN KEY constraint failed"; empty for other failures.
std::string SQLiteConstraintMessage(const PGresult* aResult, std::string_view aSqlState) {
  const auto field = [&](int aCode) -> std::string_view {
    const char* text = PQresultErrorField(aResult, aCode);
    return text ? text : "";
  };
  const std::string_view table = field(PG_DIAG_TABLE_NAME);
  if (aSqlState == "23503") return "FOREIGN KEY constraint failed";
  if (aSqlState == "23502" && !table.empty())
    return fmt::format("NOT NULL constraint failed: {}.{}", table, field(PG_DIAG_COLUMN_NAME));
  if (aSqlState != "23505" || table.empty()) return {};
  // The key's columns from the detail "Key (a, b)=(...) already exists."
  const std::string_view detail = field(PG_DIAG_MESSAGE_DETAIL);
  const std::size_t open = detail.find("Key (");
  const std::size_t close = detail.find(")=(");
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  std::string message = "UNIQUE constraint failed: ";
  std::string_view columns = detail.substr(open + 5, close - open - 5);
  for (bool first = true; !columns.empty(); first = false) {
    const std::size_t comma = columns.find(", ");
    message += fmt::format("{}{}.{}", first ? "" : ", ", table, columns.substr(0, comma));
    columns = comma == std::string_view::npos ? std::string_view() : columns.substr(comma + 2);
  }
  return message;
}

}  // namespace

// The connection with what its statements share: the prepared names, the number of the
// connection (a statement prepared on an earlier one is prepared again) and the last
// failure.
struct TPgSession {
  std::string URI;
  PGconn* Conn = nullptr;
  std::uint64_t Generation = 0;
  std::uint64_t NextName = 0;
  std::vector<std::string> Unused;  // names of freed statements not yet deallocated
  bool InTransaction = false;       // as last seen: a lost connection ends it
  bool ReconnectFailed = false;
  std::int64_t Changes = 0;
  int LastCode = SQLITE_OK;
  std::string LastMessage;

  ~TPgSession() { Close(); }

  void Close() noexcept {
    if (Conn != nullptr) PQfinish(std::exchange(Conn, nullptr));
    Unused.clear();
    InTransaction = false;
  }

  int Fail(int aCode, std::string aMessage) {
    LastCode = aCode;
    LastMessage = std::move(aMessage);
    while (!LastMessage.empty() && (LastMessage.back() == '\n' || LastMessage.back() == ' ')) LastMessage.pop_back();
    return aCode;
  }

  // Connects (again); SQLITE_OK, else the failure's code.
  int Connect() {
    Close();
    PGconn* conn = PQconnectdb(URI.c_str());
    if (conn == nullptr) return Fail(SQLITE_NOMEM, "out of memory");
    if (PQstatus(conn) != CONNECTION_OK) {
      const int code = Fail(SQLITE_CANTOPEN, PQerrorMessage(conn));
      PQfinish(conn);
      return code;
    }
    // Notices ("relation already exists, skipping") are of no interest.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    Conn = conn;
    ++Generation;
    return SQLITE_OK;
  }

  // Before a prepare or step: a connection found lost is made again, unless a
  // transaction was open on it (that one is gone: the caller must learn of it).
  int Ready() {
    if (Conn != nullptr && PQstatus(Conn) == CONNECTION_OK) return SQLITE_OK;
    if (InTransaction) {
      InTransaction = false;
      return Fail(SQLITE_ABORT, "the connection to the database was lost inside a transaction");
    }
    // While the server cannot be reached, the retries of the store base try again at
    // this pace instead of at once.
    if (ReconnectFailed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ReconnectFailed = Connect() != SQLITE_OK;
    return ReconnectFailed ? Fail(SQLITE_IOERR, LastMessage) : SQLITE_OK;
  }

  // The code of a failed result (null: libpq could not even make one).
  int FailResult(const PGresult* aResult, bool aWasInTransaction) {
    const char* state = aResult ? PQresultErrorField(aResult, PG_DIAG_SQLSTATE) : nullptr;
    const char* primary = aResult ? PQresultErrorField(aResult, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    std::string message = primary ? primary : (Conn ? PQerrorMessage(Conn) : "no connection");
    if (state != nullptr) {
      if (std::string constraint = SQLiteConstraintMessage(aResult, state); !constraint.empty())
        message = std::move(constraint);
    }
    int code = state ? SQLiteCodeOfSqlState(state) : SQLITE_IOERR;
    if (Conn == nullptr || PQstatus(Conn) != CONNECTION_OK) code = SQLITE_IOERR;
    // Inside a transaction a retry cannot help: a lost connection has ended it, and
    // PostgreSQL has aborted it on a deadlock or serialization failure.
    if (aWasInTransaction && ((code & 0xff) == SQLITE_IOERR || (code & 0xff) == SQLITE_BUSY)) code = SQLITE_ABORT;
    NoteTransaction();
    return Fail(code, std::move(message));
  }

  void NoteTransaction() noexcept {
    const PGTransactionStatusType status = Conn ? PQtransactionStatus(Conn) : PQTRANS_UNKNOWN;
    InTransaction = status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
  }

  // Deallocates the names of freed statements now and then, outside transactions.
  void DropUnused() {
    if (Unused.size() < 32 || Conn == nullptr || PQtransactionStatus(Conn) != PQTRANS_IDLE) return;
    std::string sql;
    for (const std::string& name : Unused) sql += fmt::format("DEALLOCATE {};", name);
    Unused.clear();
    PQclear(PQexec(Conn, sql.c_str()));
  }
};

namespace {

constexpr Oid kBoolOid = 16, kByteaOid = 17, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23, kOidOid = 26,
              kFloat4Oid = 700, kFloat8Oid = 701, kNumericOid = 1700;

int HexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// bytea's text form "\x0a1b..." as its bytes.
template <class Out>
void DecodeBytea(std::string_view aText, Out& aBytes) {
  aBytes.clear();
  if (aText.size() < 2 || aText[0] != '\\' || aText[1] != 'x') {
    aBytes.assign(aText.begin(), aText.end());
    return;
  }
  for (std::size_t i = 2; i + 1 < aText.size(); i += 2) {
    const int high = HexDigit(aText[i]), low = HexDigit(aText[i + 1]);
    if (high < 0 || low < 0) break;
    aBytes.push_back(static_cast<typename Out::value_type>(high * 16 + low));
  }
}

class TPgStatement final : public IDBStatement {
 public:
  TPgStatement(std::shared_ptr<TPgSession> aSession, std::string_view aSQL)
      : FSession(std::move(aSession)), FSQL(aSQL) {
    TPostgreSqlText text = PostgreSqlStatementText(aSQL);
    FText = std::move(text.Text);
    FValues.resize(static_cast<std::size_t>(text.Parameters));
    FBinary.resize(FValues.size(), 0);
  }
  ~TPgStatement() override {
    Reset();
    if (FPrepared && FGeneration == FSession->Generation) FSession->Unused.push_back(FName);
  }

  // Prepares on the server; SQLITE_OK or the failure's code.
  int Prepare() {
    if (const int ready = FSession->Ready(); ready != SQLITE_OK) return ready;
    FSession->DropUnused();
    FName = fmt::format("vlm_{}", ++FSession->NextName);
    const bool wasInTransaction = FSession->InTransaction;
    PGresult* result = PQprepare(FSession->Conn, FName.c_str(), FText.c_str(), 0, nullptr);
    const bool ok = result != nullptr && PQresultStatus(result) == PGRES_COMMAND_OK;
    const int code = ok ? SQLITE_OK : FSession->FailResult(result, wasInTransaction);
    PQclear(result);
    FPrepared = ok;
    FGeneration = FSession->Generation;
    return code;
  }

  std::string SQL() const override { return FSQL; }

  void Bind(int aIndex, const TDBValue& aValue) override {
    if (aIndex < 1 || static_cast<std::size_t>(aIndex) > FValues.size()) throw EDBError::FromCode(SQLITE_RANGE);
    auto& slot = FValues[static_cast<std::size_t>(aIndex - 1)];
    char& binary = FBinary[static_cast<std::size_t>(aIndex - 1)];
    binary = 0;
    switch (aValue.Kind()) {
      case TDBValue::EKind::Null:
        slot.reset();
        break;
      case TDBValue::EKind::Integer:
        slot = std::to_string(aValue.Integer());
        break;
      case TDBValue::EKind::Float:
        slot = fmt::format("{}", aValue.Float());
        break;
      case TDBValue::EKind::Text:
        slot = std::string(aValue.Text());
        break;
      case TDBValue::EKind::Blob:
        slot = std::string(reinterpret_cast<const char*>(aValue.Bytes().data()), aValue.Bytes().size());
        binary = 1;
        break;
    }
  }

  void ClearBindings() noexcept override {
    for (auto& value : FValues) value.reset();
  }

  void Reset() noexcept override {
    if (FResult != nullptr) PQclear(std::exchange(FResult, nullptr));
    FRow = -1;
  }

  int Step() override {
    if (FResult == nullptr) {
      if (const int code = Execute(); code != SQLITE_OK) return code;
    }
    return ++FRow < PQntuples(FResult) ? SQLITE_ROW : SQLITE_DONE;
  }

  int ColumnCount() const noexcept override { return FResult ? PQnfields(FResult) : 0; }

  int ColumnType(int aColumn) const noexcept override {
    if (!HasValue(aColumn)) return SQLITE_NULL;
    switch (PQftype(FResult, aColumn)) {
      case kBoolOid:
      case kInt8Oid:
      case kInt2Oid:
      case kInt4Oid:
      case kOidOid:
        return SQLITE_INTEGER;
      case kFloat4Oid:
      case kFloat8Oid:
      case kNumericOid:
        return SQLITE_FLOAT;
      case kByteaOid:
        return SQLITE_BLOB;
      default:
        return SQLITE_TEXT;
    }
  }

  std::int64_t ColumnInt64(int aColumn) const noexcept override {
    if (!HasValue(aColumn)) return 0;
    const std::string_view text = Text(aColumn);
    if (PQftype(FResult, aColumn) == kBoolOid) return text == "t" ? 1 : 0;
    if (ColumnType(aColumn) == SQLITE_FLOAT) return static_cast<std::int64_t>(ColumnDouble(aColumn));
    std::int64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
  }

  double ColumnDouble(int aColumn) const noexcept override {
    if (!HasValue(aColumn)) return 0.0;
    const std::string_view text = Text(aColumn);
    if (PQftype(FResult, aColumn) == kBoolOid) return text == "t" ? 1.0 : 0.0;
    double value = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
  }

  void ReadText(int aColumn, std::string& aText) const override {
    if (!HasValue(aColumn)) {
      aText.clear();
    } else if (PQftype(FResult, aColumn) == kByteaOid) {
      DecodeBytea(Text(aColumn), aText);
    } else {
      const std::string_view text = Text(aColumn);
      aText.assign(text.data(), text.size());
    }
  }

  std::vector<std::uint8_t> ColumnBlob(int aColumn) const override {
    std::vector<std::uint8_t> bytes;
    if (!HasValue(aColumn)) return bytes;
    const std::string_view text = Text(aColumn);
    if (PQftype(FResult, aColumn) == kByteaOid)
      DecodeBytea(text, bytes);
    else
      bytes.assign(text.begin(), text.end());
    return bytes;
  }

 private:
  bool HasValue(int aColumn) const noexcept {
    return FResult != nullptr && FRow >= 0 && FRow < PQntuples(FResult) && aColumn >= 0 &&
           aColumn < PQnfields(FResult) && !PQgetisnull(FResult, FRow, aColumn);
  }
  std::string_view Text(int aColumn) const noexcept {
    return {PQgetvalue(FResult, FRow, aColumn), static_cast<std::size_t>(PQgetlength(FResult, FRow, aColumn))};
  }

  int Execute() {
    if (const int ready = FSession->Ready(); ready != SQLITE_OK) return ready;
    if (!FPrepared || FGeneration != FSession->Generation) {
      if (const int code = Prepare(); code != SQLITE_OK) return code;
    }
    std::vector<const char*> values(FValues.size());
    std::vector<int> lengths(FValues.size());
    std::vector<int> formats(FValues.size());
    for (std::size_t i = 0; i < FValues.size(); ++i) {
      values[i] = FValues[i] ? FValues[i]->c_str() : nullptr;
      lengths[i] = FValues[i] ? static_cast<int>(FValues[i]->size()) : 0;
      formats[i] = FBinary[i];
    }
    const bool wasInTransaction = FSession->InTransaction;
    PGresult* result = PQexecPrepared(FSession->Conn, FName.c_str(), static_cast<int>(values.size()), values.data(),
                                      lengths.data(), formats.data(), 0);
    const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      const int code = FSession->FailResult(result, wasInTransaction);
      PQclear(result);
      return code;
    }
    FSession->NoteTransaction();
    if (status == PGRES_COMMAND_OK) {
      const std::string_view command = PQcmdStatus(result);
      if (command.starts_with("INSERT") || command.starts_with("UPDATE") || command.starts_with("DELETE") ||
          command.starts_with("MERGE"))
        FSession->Changes = std::atoll(PQcmdTuples(result));
    }
    FResult = result;
    FRow = -1;
    return SQLITE_OK;
  }

  std::shared_ptr<TPgSession> FSession;
  std::string FSQL;
  std::string FText;
  std::string FName;
  bool FPrepared = false;
  std::uint64_t FGeneration = 0;
  std::vector<std::optional<std::string>> FValues;
  std::vector<char> FBinary;
  PGresult* FResult = nullptr;
  int FRow = -1;
};

}  // namespace

int SQLiteCodeOfSqlState(std::string_view aSqlState) noexcept {
  if (aSqlState == "23505") return SQLITE_CONSTRAINT_UNIQUE;
  if (aSqlState == "23503") return SQLITE_CONSTRAINT_FOREIGNKEY;
  if (aSqlState == "23502") return SQLITE_CONSTRAINT_NOTNULL;
  if (aSqlState == "23514") return SQLITE_CONSTRAINT_CHECK;
  if (aSqlState.starts_with("23")) return SQLITE_CONSTRAINT;
  if (aSqlState == "53100") return SQLITE_FULL;
  if (aSqlState == "53200") return SQLITE_NOMEM;
  if (aSqlState == "40001" || aSqlState == "40P01" || aSqlState == "55P03" || aSqlState == "53300") return SQLITE_BUSY;
  if (aSqlState == "57014") return SQLITE_INTERRUPT;
  if (aSqlState == "25006") return SQLITE_READONLY;
  if (aSqlState == "42501") return SQLITE_PERM;
  if (aSqlState.starts_with("08") || aSqlState == "57P01" || aSqlState == "57P02" || aSqlState == "57P03")
    return SQLITE_IOERR;
  if (aSqlState.starts_with("22")) return SQLITE_MISMATCH;
  return SQLITE_ERROR;
}

TPgConnection::TPgConnection(std::string aURI) : FSession(std::make_shared<TPgSession>()) {
  FSession->URI = std::move(aURI);
}

TPgConnection::~TPgConnection() { FSession->Close(); }

void TPgConnection::Open() {
  if (FSession->Connect() != SQLITE_OK)
    throw EDBError(fmt::format("Cannot connect to the PostgreSQL database: {}", FSession->LastMessage),
                   FSession->LastCode, FSession->LastCode, FSession->LastMessage);
}

bool TPgConnection::IsOpen() const noexcept { return FSession->Conn != nullptr; }

TPgConnection::TPrepared TPgConnection::Prepare(std::string_view aSQL) {
  auto statement = std::make_unique<TPgStatement>(FSession, aSQL);
  const int code = statement->Prepare();
  if (code != SQLITE_OK) return {code, nullptr};
  return {SQLITE_OK, std::move(statement)};
}

EDBError TPgConnection::LastFailure() const { return EDBError::FromCode(FSession->LastCode, FSession->LastMessage); }

std::int64_t TPgConnection::Changes() const noexcept { return FSession->Changes; }

bool TPgConnection::InTransaction() const noexcept {
  return FSession->Conn != nullptr && PQtransactionStatus(FSession->Conn) != PQTRANS_IDLE &&
         PQtransactionStatus(FSession->Conn) != PQTRANS_UNKNOWN;
}

}  // namespace vlm
