#include "service/stores/pg_connection.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <optional>
#include <thread>
#include <unordered_map>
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
  EDBDurability Durability = EDBDurability::Durable;
  PGconn* Conn = nullptr;
  std::uint64_t Generation = 0;
  std::uint64_t NextName = 0;
  std::vector<std::string> Unused;  // names of freed statements not yet deallocated
  bool InTransaction = false;       // as last seen: a lost connection ends it
  bool ReconnectFailed = false;
  std::int64_t Changes = 0;
  int LastCode = SQLITE_OK;
  std::string LastMessage;
  // Pipelined sending (TPgConnection::BeginPipeline): what was sent and has not been read.
  struct TSent {
    std::int64_t Rows = 1;       // the rows it changes when it succeeds (an insert of several rows)
    bool CountAnswered = false;  // its count of changed rows was answered before the result came
    PGresult** Keep = nullptr;   // where its result goes (a statement whose rows are read)
    std::string Prepared;        // a statement prepared in the pipeline: its key in RowsStatements
  };
  bool Pipelined = false;
  std::vector<TSent> Sent;
  // Single-row inserts of one statement in a row, kept until something else is sent and
  // then sent as inserts of several rows each (SendRows).
  struct TRows {
    std::string Text;            // the single-row statement's
    std::string Head;            // its text up to and with VALUES
    std::size_t Parameters = 0;  // a row's
    std::vector<std::optional<std::string>> Values;
    std::vector<int> Formats;
    std::size_t Count = 0;
    bool CountAnswered = false;
  };
  TRows Rows;
  // The last statement sent changes rows and its result has not come: its count is
  // answered as one. In Rows when LastSentToRows.
  bool LastSentChangesRows = false;
  bool LastSentToRows = false;
  // The inserts of several rows prepared on this connection: statement and row count, name.
  std::unordered_map<std::string, std::string> RowsStatements;

  ~TPgSession() { Close(); }

  void Close() noexcept {
    if (Conn != nullptr) PQfinish(std::exchange(Conn, nullptr));
    Unused.clear();
    InTransaction = false;
    // (A pipeline stays begun: its statements fail until it ends.)
    Sent.clear();
    Rows = {};
    LastSentChangesRows = false;
    LastSentToRows = false;
    RowsStatements.clear();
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
    if (Durability == EDBDurability::Volatile) {
      PGresult* set = PQexec(conn, "SET synchronous_commit = off");
      const bool ok = set != nullptr && PQresultStatus(set) == PGRES_COMMAND_OK;
      PQclear(set);
      if (!ok) {
        const int code = Fail(SQLITE_CANTOPEN, PQerrorMessage(conn));
        PQfinish(conn);
        return code;
      }
    }
    Conn = conn;
    ++Generation;
    return SQLITE_OK;
  }

  // Before a prepare or step: a connection found lost is made again, unless a
  // transaction was open on it (that one is gone: the caller must learn of it).
  int Ready() {
    if (Conn != nullptr && PQstatus(Conn) == CONNECTION_OK) return SQLITE_OK;
    // A pipeline's statements since the loss went nowhere: none may go to a new
    // connection outside the pipeline's transaction.
    if (Pipelined) return Fail(SQLITE_ABORT, "the connection to the database was lost inside a pipeline");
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

  // A connection that broke while statements were on their way.
  int Lost() {
    const int code = Fail(SQLITE_IOERR, Conn ? PQerrorMessage(Conn) : "no connection");
    if (Conn != nullptr && PQstatus(Conn) != CONNECTION_OK) Close();
    return code;
  }

  int BeginPipeline() {
    if (const int ready = Ready(); ready != SQLITE_OK) return ready;
    if (PQenterPipelineMode(Conn) != 1) return Fail(SQLITE_ERROR, PQerrorMessage(Conn));
    Pipelined = true;
    Sent.clear();
    Rows = {};
    LastSentChangesRows = false;
    LastSentToRows = false;
    return SQLITE_OK;
  }

  // Keeps a single-row insert for SendRows (aHead: see RowsInsertHead); the rows kept of
  // another statement are sent first.
  int AddRow(const std::string& aText, std::string_view aHead, const std::vector<std::optional<std::string>>& aValues,
             const std::vector<char>& aBinary) {
    constexpr std::size_t kMostRowsKept = 1000;
    if (Rows.Count > 0 && (Rows.Text != aText || Rows.Count >= kMostRowsKept)) {
      if (const int code = SendRows(); code != SQLITE_OK) return code;
    }
    if (Rows.Count == 0) {
      Rows.Text = aText;
      Rows.Head = aHead;
      Rows.Parameters = aValues.size();
    }
    Rows.Values.insert(Rows.Values.end(), aValues.begin(), aValues.end());
    for (char binary : aBinary) Rows.Formats.push_back(binary);
    ++Rows.Count;
    LastSentChangesRows = true;
    LastSentToRows = true;
    Changes = 1;
    return SQLITE_OK;
  }

  // Sends the rows kept by AddRow as inserts of up to 64 rows each (a power of two, so
  // that a few statements, each prepared once on the connection, serve every count):
  // the server then runs a few statements instead of one for each row.
  int SendRows() {
    if (Rows.Count == 0) return SQLITE_OK;
    TRows rows = std::move(Rows);
    Rows = {};
    LastSentToRows = false;
    constexpr std::size_t kMostRowsAStatement = 64;
    std::vector<const char*> values;
    std::vector<int> lengths;
    for (std::size_t done = 0; done < rows.Count;) {
      std::size_t count = kMostRowsAStatement;
      while (count > rows.Count - done) count /= 2;
      const std::string key = fmt::format("{}\n{}", rows.Text, count);
      auto [known, added] = RowsStatements.try_emplace(key);
      if (added) {
        known->second = fmt::format("vlm_{}", ++NextName);
        std::string text = rows.Head;
        for (std::size_t row = 0, parameter = 0; row < count; ++row) {
          text += row > 0 ? ", (" : "(";
          for (std::size_t i = 0; i < rows.Parameters; ++i)
            text += fmt::format("{}${}", i > 0 ? ", " : "", ++parameter);
          text += ')';
        }
        if (PQsendPrepare(Conn, known->second.c_str(), text.c_str(), 0, nullptr) != 1) {
          RowsStatements.erase(known);
          return Lost();
        }
        Sent.emplace_back().Prepared = key;
      }
      const std::size_t first = done * rows.Parameters, n = count * rows.Parameters;
      values.resize(n);
      lengths.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        const auto& value = rows.Values[first + i];
        values[i] = value ? value->c_str() : nullptr;
        lengths[i] = value ? static_cast<int>(value->size()) : 0;
      }
      if (PQsendQueryPrepared(Conn, known->second.c_str(), static_cast<int>(n), values.data(), lengths.data(),
                              rows.Formats.data() + first, 0) != 1)
        return Lost();
      TSent& sent = Sent.emplace_back();
      sent.Rows = static_cast<std::int64_t>(count);
      sent.CountAnswered = rows.CountAnswered;
      done += count;
    }
    return SQLITE_OK;
  }

  // Sends a sync point and reads the results of everything sent before it, in order:
  // SQLITE_OK when every statement succeeded and changed one row where that was answered,
  // else the code of the first failure (LastFailure tells it). After a failure PostgreSQL
  // skips the statements up to the sync point, and the transaction is left failed.
  int Sync() {
    if (Conn == nullptr) return Fail(SQLITE_ABORT, "the connection to the database was lost inside a pipeline");
    int code = SQLITE_OK;
    const auto failed = [&](int aCode) {
      if (code == SQLITE_OK) code = aCode;
    };
    if (const int sent = SendRows(); sent != SQLITE_OK) failed(sent);
    if (Conn == nullptr) {
      Sent.clear();
      return code;
    }
    if (PQpipelineSync(Conn) != 1) {
      failed(Lost());
    } else {
      std::size_t current = 0;  // the statement whose results come now
      for (;;) {
        PGresult* result = PQgetResult(Conn);
        if (result == nullptr) {
          // The end of one statement's results; a broken connection brings nothing more,
          // and a connection that brings more ends than statements were sent is given up.
          if (PQstatus(Conn) != CONNECTION_OK || ++current > Sent.size()) {
            failed(Lost());
            Close();
            break;
          }
          continue;
        }
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_PIPELINE_SYNC) {
          PQclear(result);
          break;
        }
        TSent* sent = current < Sent.size() ? &Sent[current] : nullptr;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
          const std::string_view command = PQcmdStatus(result);
          const bool changesRows = command.starts_with("INSERT") || command.starts_with("UPDATE") ||
                                   command.starts_with("DELETE") || command.starts_with("MERGE");
          if (changesRows) Changes = std::atoll(PQcmdTuples(result));
          if (sent != nullptr && sent->CountAnswered && Changes != sent->Rows)
            failed(Fail(SQLITE_ABORT, "a write sent in a pipeline changed another number of rows than it was told"));
          if (sent != nullptr && sent->Keep != nullptr && code == SQLITE_OK) {
            *sent->Keep = result;
            continue;
          }
          PQclear(result);
        } else {
          // A statement whose prepare failed or was skipped is prepared again when it is
          // next needed.
          if (sent != nullptr && !sent->Prepared.empty()) RowsStatements.erase(sent->Prepared);
          // One skipped after the failure is already counted.
          if (status != PGRES_PIPELINE_ABORTED) failed(FailResult(result, true));
          PQclear(result);
        }
      }
    }
    Sent.clear();
    LastSentChangesRows = false;
    if (Conn != nullptr) NoteTransaction();
    return code;
  }

  // Reads what is left and leaves pipeline mode; a connection that cannot leave it is
  // given up (the next statement connects again).
  int EndPipeline() {
    if (!Pipelined) return SQLITE_OK;
    int code = Conn != nullptr && PQstatus(Conn) == CONNECTION_OK ? Sync() : Lost();
    Pipelined = false;
    if (Conn != nullptr && PQstatus(Conn) == CONNECTION_OK && PQexitPipelineMode(Conn) == 1) {
      NoteTransaction();
      return code;
    }
    if (code == SQLITE_OK) code = Fail(SQLITE_IOERR, Conn ? PQerrorMessage(Conn) : "no connection");
    Close();
    return code;
  }

  // Deallocates the names of freed statements now and then, outside transactions.
  void DropUnused() {
    if (Unused.size() < 32 || Conn == nullptr || Pipelined || PQtransactionStatus(Conn) != PQTRANS_IDLE) return;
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

// How a statement goes in a pipeline: one that changes rows (INSERT, UPDATE, DELETE
// without RETURNING) or controls the transaction is sent without waiting for its result;
// any other may give rows, which are read at once.
enum class EPipelined { ChangesRows, Control, Read };

EPipelined PipelinedKind(std::string_view aText) {
  std::string upper;
  for (char c : aText) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string_view rest = upper;
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  const auto firstWord = [&](std::string_view aWord) {
    return rest.starts_with(aWord) &&
           (rest.size() == aWord.size() || !std::isalnum(static_cast<unsigned char>(rest[aWord.size()])));
  };
  if (upper.find("RETURNING") != std::string::npos) return EPipelined::Read;
  for (std::string_view word : {"INSERT", "UPDATE", "DELETE"})
    if (firstWord(word)) return EPipelined::ChangesRows;
  for (std::string_view word : {"BEGIN", "COMMIT", "END", "SAVEPOINT", "RELEASE", "ROLLBACK"})
    if (firstWord(word)) return EPipelined::Control;
  return EPipelined::Read;
}

// For an insert of one row given wholly by its parameters in order, "INSERT INTO t
// (a, b) VALUES ($1, $2)", its text up to and with VALUES, to which rows can be added;
// empty for any other statement.
std::string_view RowsInsertHead(std::string_view aText, std::size_t aParameters) {
  std::string_view rest = aText;
  const auto blanks = [&] {
    while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
  };
  const auto word = [&](std::string_view aWord) {
    blanks();
    if (rest.size() < aWord.size()) return false;
    for (std::size_t i = 0; i < aWord.size(); ++i)
      if (std::toupper(static_cast<unsigned char>(rest[i])) != aWord[i]) return false;
    rest.remove_prefix(aWord.size());
    return true;
  };
  if (aParameters == 0 || !word("INSERT") || !word("INTO")) return {};
  blanks();
  while (!rest.empty() && (std::isalnum(static_cast<unsigned char>(rest.front())) || rest.front() == '_'))
    rest.remove_prefix(1);
  blanks();
  if (rest.empty() || rest.front() != '(') return {};
  const std::size_t close = rest.find_first_of("()'\"", 1);
  if (close == std::string_view::npos || rest[close] != ')') return {};
  rest.remove_prefix(close + 1);
  if (!word("VALUES")) return {};
  const std::size_t head = aText.size() - rest.size() + 1;  // with the blank after VALUES
  blanks();
  if (rest.empty() || rest.front() != '(') return {};
  rest.remove_prefix(1);
  for (std::size_t parameter = 1; parameter <= aParameters; ++parameter) {
    if (parameter > 1 && !word(",")) return {};
    if (!word(fmt::format("${}", parameter))) return {};
    if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front()))) return {};
  }
  if (!word(")")) return {};
  word(";");
  blanks();
  if (!rest.empty() || head > aText.size()) return {};
  return aText.substr(0, head);
}

class TPgStatement final : public IDBStatement {
 public:
  TPgStatement(std::shared_ptr<TPgSession> aSession, std::string_view aSQL)
      : FSession(std::move(aSession)), FSQL(aSQL) {
    TPostgreSqlText text = PostgreSqlStatementText(aSQL);
    FText = std::move(text.Text);
    FPipelined = PipelinedKind(FText);
    FRowsHead = RowsInsertHead(FText, static_cast<std::size_t>(text.Parameters));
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
    if (FSession->Pipelined) {
      // Prepared in the pipeline, after what was sent before.
      int code = SQLITE_OK;
      if (PQsendPrepare(FSession->Conn, FName.c_str(), FText.c_str(), 0, nullptr) != 1) {
        code = FSession->Lost();
      } else {
        FSession->Sent.emplace_back();
        code = FSession->Sync();
      }
      FPrepared = code == SQLITE_OK;
      FGeneration = FSession->Generation;
      return code;
    }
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
    FSent = false;
  }

  int Step() override {
    if (FSent) return SQLITE_DONE;
    if (FResult == nullptr) {
      if (const int code = Execute(); code != SQLITE_OK) return code;
      if (FSent) return SQLITE_DONE;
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
    if (FSession->Pipelined) return Send(values, lengths, formats);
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

  // Execute in a pipeline: a statement that changes rows or controls the transaction is
  // only sent (its step answers SQLITE_DONE; one that changes rows is taken to have
  // changed one, which the sync point checks when the count was asked for); a statement
  // whose rows are read waits for them, and for the results of everything sent before.
  int Send(const std::vector<const char*>& aValues, const std::vector<int>& aLengths,
           const std::vector<int>& aFormats) {
    // Results are read at a sync point now and then, so that the server's answers never
    // fill the connection while nobody reads them.
    constexpr std::size_t kMostUnread = 1000;
    if (FSession->Sent.size() >= kMostUnread) {
      if (const int code = FSession->Sync(); code != SQLITE_OK) return code;
    }
    if (!FRowsHead.empty()) {
      // Kept, and sent together with the rows of the same statement that follow it.
      if (const int code = FSession->AddRow(FText, FRowsHead, FValues, FBinary); code != SQLITE_OK) return code;
      FSent = true;
      return SQLITE_OK;
    }
    if (const int code = FSession->SendRows(); code != SQLITE_OK) return code;
    if (PQsendQueryPrepared(FSession->Conn, FName.c_str(), static_cast<int>(aValues.size()), aValues.data(),
                            aLengths.data(), aFormats.data(), 0) != 1)
      return FSession->Lost();
    if (FPipelined != EPipelined::Read) {
      FSession->Sent.emplace_back();
      FSession->LastSentChangesRows = FPipelined == EPipelined::ChangesRows;
      if (FSession->LastSentChangesRows) FSession->Changes = 1;
      FSent = true;
      return SQLITE_OK;
    }
    FSession->Sent.emplace_back().Keep = &FResult;
    if (const int code = FSession->Sync(); code != SQLITE_OK) {
      Reset();
      return code;
    }
    if (FResult == nullptr) return FSession->Lost();
    FRow = -1;
    return SQLITE_OK;
  }

  std::shared_ptr<TPgSession> FSession;
  std::string FSQL;
  std::string FText;
  EPipelined FPipelined = EPipelined::Read;
  std::string_view FRowsHead;  // see RowsInsertHead (in FText)
  bool FSent = false;          // sent in a pipeline without waiting for its result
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

TPgConnection::TPgConnection(std::string aURI, EDBDurability aDurability) : FSession(std::make_shared<TPgSession>()) {
  FSession->URI = std::move(aURI);
  FSession->Durability = aDurability;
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

std::int64_t TPgConnection::Changes() const noexcept {
  // The count of a write still on its way is taken to be one; the sync point checks it.
  if (FSession->Pipelined && FSession->LastSentChangesRows) {
    if (FSession->LastSentToRows)
      FSession->Rows.CountAnswered = true;
    else if (!FSession->Sent.empty())
      FSession->Sent.back().CountAnswered = true;
  }
  return FSession->Changes;
}

int TPgConnection::BeginPipeline() { return FSession->BeginPipeline(); }

int TPgConnection::EndPipeline() { return FSession->EndPipeline(); }

bool TPgConnection::InPipeline() const noexcept { return FSession->Pipelined; }

bool TPgConnection::PipelineHasCountsToCheck() const noexcept {
  return FSession->Rows.CountAnswered ||
         std::any_of(FSession->Sent.begin(), FSession->Sent.end(),
                     [](const TPgSession::TSent& aSent) { return aSent.CountAnswered; });
}

bool TPgConnection::InTransaction() const noexcept {
  return FSession->Conn != nullptr && PQtransactionStatus(FSession->Conn) != PQTRANS_IDLE &&
         PQtransactionStatus(FSession->Conn) != PQTRANS_UNKNOWN;
}

}  // namespace vlm
