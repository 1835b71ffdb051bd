/*
 * Times SQLite, PostgreSQL and nginx doing comparable work directly, so that a service's figures
 * can be set against them. The database functions take their sample row or listing from an
 * existing VLMHistory table, prepare their statements before the clock starts, and return a rate
 * or a median time. Small owner types close connections, statements and results on scope exit;
 * since a statement or result depends on its connection, it is declared after it. The nginx part
 * writes a configuration, spawns the program and returns from the constructor once a probe is
 * answered with 200, and the destructor stops the process.
 */
#include "bench/baselines.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <pwd.h>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/http_load.h"

// Handed to posix_spawn, so nginx inherits this process's environment.
extern char** environ;

namespace vlm::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A connection or statement that the caller cannot forget to close.
struct Db {
  sqlite3* db = nullptr;
  Db(const fs::path& path, int flags) {
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
      // SQLite usually hands back a handle even when opening fails, and the message belongs to it.
      // So the text is copied first and the handle closed here, because the destructor does not
      // run for a constructor that throws.
      std::string message = db ? sqlite3_errmsg(db) : "out of memory";
      sqlite3_close(db);
      throw std::runtime_error(fmt::format("cannot open {}: {}", path.string(), message));
    }
    // Waits up to 60 seconds for a lock held by another connection, such as a process still
    // writing to the same file, instead of failing at once with SQLITE_BUSY.
    sqlite3_busy_timeout(db, 60000);
  }
  ~Db() { sqlite3_close(db); }
  void Exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string message = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(fmt::format("{}: {}", sql, message));
    }
  }
};

// Must be destroyed before its Db: sqlite3_close refuses to close a connection that still has
// unfinalized statements. Declaring it after the Db gives that order.
struct Stmt {
  sqlite3_stmt* stmt = nullptr;
  Stmt(Db& db, const std::string& sql) {
    if (sqlite3_prepare_v2(db.db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
      throw std::runtime_error(fmt::format("{}: {}", sql, sqlite3_errmsg(db.db)));
  }
  ~Stmt() { sqlite3_finalize(stmt); }
};

// Takes a byte count, so the text needs no terminator and a size of 0 gives an empty pair of
// quotes. Bytes from 0x20 up, other than the quote and the backslash, pass through unchanged,
// which keeps UTF-8 sequences whole.
void AppendJsonText(std::string& out, const unsigned char* text, int size) {
  out += '"';
  for (int i = 0; i < size; ++i) {
    const unsigned char c = text[i];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20)
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}

// The median of some timings (the upper one of an even count).
double MiddleOf(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  // For the times 1, 2, 3 and 4 the index is 4 / 2 = 2, which picks 3. The check for empty keeps
  // the index from reading past an empty vector.
  return times.empty() ? 0 : times[times.size() / 2];
}

}  // namespace

// Builds a fresh table from the source's own CREATE statement, binds one copied row to an insert,
// and repeats that insert until the time or the row limit is reached. The same values go in each
// time, so a uniqueness rule in that CREATE statement would stop the second insert.
double RawInsertRate(const fs::path& sourceDb, const fs::path& folder, const std::string& journalMode,
                     int rowsPerTransaction, std::chrono::milliseconds duration, std::uint64_t maxRows) {
  const fs::path file = folder / fmt::format("raw_{}_{}.db", journalMode, rowsPerTransaction);
  // The side files must go along with the database: SQLite could take a leftover journal or WAL as
  // belonging to the new file. Removing a file that does not exist is no error.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(file.string() + suffix);

  // The table as the service made it, and one of its rows as the row to insert.
  std::string createSql;
  int columns = 0;
  Db target(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  {
    // This scope ends the separate connection to the source before the same file is attached to
    // the target.
    Db source(sourceDb, SQLITE_OPEN_READONLY);
    Stmt table(source, "SELECT sql FROM sqlite_master WHERE type='table' AND name='VLMHistory'");
    if (sqlite3_step(table.stmt) != SQLITE_ROW) throw std::runtime_error("no table VLMHistory in " + sourceDb.string());
    // The text belongs to the statement and is gone once that is finalized, so it is copied into a
    // string.
    createSql = reinterpret_cast<const char*>(sqlite3_column_text(table.stmt, 0));
  }
  // Set before any transaction, since SQLite cannot switch into or out of WAL inside one. FULL
  // makes a commit wait for the sync in WAL mode too, where NORMAL would leave it out and give a
  // much higher rate.
  target.Exec(fmt::format("PRAGMA journal_mode={}; PRAGMA synchronous=FULL;", journalMode));
  // Runs before the attach, so the table lands in the main database. Indexes made by their own
  // CREATE INDEX have separate rows in sqlite_master and are not copied.
  target.Exec(createSql);
  {
    // Copy one row of the service's file through an attached read-only database.
    target.Exec(fmt::format("ATTACH DATABASE 'file:{}?mode=ro' AS src", sourceDb.string()));
  }
  // Held by pointer because its SQL depends on the column count found in the block below, while
  // the statement itself has to outlive that block.
  std::unique_ptr<Stmt> insert;
  {
    // Must be finalized before the DETACH below, which fails while a statement is still reading
    // from src; the block's end sees to that.
    Stmt row(target, "SELECT * FROM src.VLMHistory LIMIT 1");
    if (sqlite3_step(row.stmt) != SQLITE_ROW) throw std::runtime_error("no history rows to copy");
    columns = sqlite3_column_count(row.stmt);
    std::string insertSql = "INSERT INTO main.VLMHistory VALUES (";
    for (int i = 0; i < columns; ++i) insertSql += i ? ",?" : "?";
    insertSql += ")";
    insert = std::make_unique<Stmt>(target, insertSql);
    // Parameters count from 1 and columns from 0. The bind copies the value, so the insert keeps
    // its row after the select is finalized.
    for (int i = 0; i < columns; ++i) sqlite3_bind_value(insert->stmt, i + 1, sqlite3_column_value(row.stmt, i));
  }
  target.Exec("DETACH DATABASE src");

  Stmt begin(target, "BEGIN");
  Stmt commit(target, "COMMIT");
  std::uint64_t rows = 0;
  const auto start = Clock::now();
  const auto deadline = start + duration;
  // Both limits are checked between transactions, so the last one is finished whole: with 100 rows
  // per transaction and maxRows 250, the loop stops at 300. A maxRows of 0 means no row limit.
  while (Clock::now() < deadline && (maxRows == 0 || rows < maxRows)) {
    // A single row needs no BEGIN: in autocommit mode the insert is a transaction by itself and
    // pays for its own sync.
    if (rowsPerTransaction > 1) {
      sqlite3_step(begin.stmt);
      sqlite3_reset(begin.stmt);
    }
    for (int i = 0; i < rowsPerTransaction; ++i) {
      if (sqlite3_step(insert->stmt) != SQLITE_DONE)
        throw std::runtime_error(fmt::format("raw insert failed: {}", sqlite3_errmsg(target.db)));
      // A reset keeps the bound values, so the row is not bound again for the next insert.
      sqlite3_reset(insert->stmt);
    }
    if (rowsPerTransaction > 1) {
      if (sqlite3_step(commit.stmt) != SQLITE_DONE)
        throw std::runtime_error(fmt::format("raw commit failed: {}", sqlite3_errmsg(target.db)));
      sqlite3_reset(commit.stmt);
    }
    rows += static_cast<std::uint64_t>(rowsPerTransaction);
  }
  // Divides by the time really taken, not by the duration asked for, because the last transaction
  // can run past the deadline.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return seconds > 0 ? static_cast<double>(rows) / seconds : 0;
}

double RawSelectSerialiseMillis(const fs::path& dbPath, int limit, int runs, std::size_t* bytes) {
  Db db(dbPath, SQLITE_OPEN_READONLY);
  // The same capped shape as the service's listing: newest rows of a window, oldest first.
  const std::string sql = fmt::format(
      "SELECT * FROM (SELECT * FROM VLMHistory WHERE ThreadStartTime BETWEEN 0 AND 99999999 "
      "ORDER BY ThreadStartTime DESC LIMIT {}) ORDER BY ThreadStartTime ASC",
      limit + 1);
  Stmt select(db, sql);
  const int columns = sqlite3_column_count(select.stmt);
  std::vector<std::string> keys;
  // Names are quoted once, ahead of the timing, so a run pays for appending them but not for
  // formatting them.
  for (int i = 0; i < columns; ++i) keys.push_back(fmt::format("\"{}\":", sqlite3_column_name(select.stmt, i)));

  std::vector<double> times;
  std::string json;
  for (int run = 0; run < runs; ++run) {
    const auto start = Clock::now();
    // The string normally keeps its capacity when cleared, so later runs are spared the growth
    // that the first one pays for; the median plays that down.
    json.clear();
    json += "{\"FItems\":[";
    bool first = true;
    while (sqlite3_step(select.stmt) == SQLITE_ROW) {
      json += first ? "{" : ",{";
      first = false;
      for (int i = 0; i < columns; ++i) {
        if (i) json += ',';
        json += keys[static_cast<std::size_t>(i)];
        // Asked for each value, not once per column, because SQLite stores a type with the value
        // and rows may differ within a column.
        switch (sqlite3_column_type(select.stmt, i)) {
          case SQLITE_INTEGER:
            fmt::format_to(std::back_inserter(json), "{}", sqlite3_column_int64(select.stmt, i));
            break;
          case SQLITE_FLOAT:
            fmt::format_to(std::back_inserter(json), "{}", sqlite3_column_double(select.stmt, i));
            break;
          case SQLITE_NULL:
            json += "null";
            break;
          default:
            AppendJsonText(json, sqlite3_column_text(select.stmt, i), sqlite3_column_bytes(select.stmt, i));
        }
      }
      json += '}';
    }
    json += "]}";
    // Rewinds the statement for the next run and ends its read transaction, so that the next run
    // can see rows committed since.
    sqlite3_reset(select.stmt);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // The size is that of the last run's text; with no runs it is 0, as is the median.
  if (bytes) *bytes = json.size();
  return MiddleOf(times);
}

// ---- PostgreSQL ----

namespace {

// A libpq connection that the caller cannot forget to close.
struct PgConn {
  PGconn* conn;
  explicit PgConn(const std::string& conninfo) : conn(PQconnectdb(conninfo.c_str())) {
    // A failed connection still yields an object that holds the message and must be finished, and
    // the destructor will not run after this throw.
    if (PQstatus(conn) != CONNECTION_OK) {
      const std::string message = PQerrorMessage(conn);
      PQfinish(conn);
      throw std::runtime_error("cannot connect to PostgreSQL: " + message);
    }
    // The server's notices ("does not exist, skipping") would go to standard error.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
  }
  ~PgConn() { PQfinish(conn); }
  // A copy would finish the same connection twice.
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;
};

// A result that is cleared at the end of its scope; a failed statement raises.
struct PgResult {
  PGresult* result;
  // Takes ownership of the result, also on failure, where it is cleared before the throw. A null
  // result reads as a fatal error and cannot carry a message, so the text then comes from the
  // connection.
  PgResult(PgConn& db, PGresult* r, const std::string& what) : result(r) {
    const ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      const std::string message = result ? PQresultErrorMessage(result) : PQerrorMessage(db.conn);
      PQclear(result);
      throw std::runtime_error(fmt::format("{}: {}", what, message));
    }
  }
  // Also used as a temporary for statements without rows of interest: the result is checked and
  // then cleared at the end of that line.
  PgResult(PgConn& db, const std::string& sql) : PgResult(db, PQexec(db.conn, sql.c_str()), sql) {}
  ~PgResult() { PQclear(result); }
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
};

// Decides which values go into the JSON without quotes. Types outside the list are written as
// strings, so a boolean comes out as "t" or "f".
bool IsPgNumber(Oid type) {
  // int8, int2, int4, float4, float8, numeric
  return type == 20 || type == 21 || type == 23 || type == 700 || type == 701 || type == 1700;
}

}  // namespace

double RawPgInsertRate(const std::string& conninfo, std::chrono::milliseconds duration) {
  PgConn db(conninfo);
  // Set for this session whatever the server's default is, so that a commit is answered after its
  // log records are flushed.
  PgResult(db, "SET synchronous_commit = on");
  // A run that raised midway never reached the drop at the end, and its table would make the
  // CREATE fail.
  PgResult(db, "DROP TABLE IF EXISTS vlm_bench_raw_insert");
  // An ordinary table, not a temporary one, because PostgreSQL keeps temporary tables out of its
  // write-ahead log and the inserts would then not be durable.
  PgResult(db, "CREATE TABLE vlm_bench_raw_insert (LIKE VLMHistory INCLUDING ALL)");

  // One row of the service's table, inserted over and over with its values as text; the
  // row number is drawn anew for each, as the service's inserts draw it.
  PgResult row(db, "SELECT * FROM VLMHistory LIMIT 1");
  if (PQntuples(row.result) != 1) throw std::runtime_error("no history rows to copy on PostgreSQL");
  // These pointers lead into the result held by row, so row has to stay alive until the last
  // insert.
  std::vector<const char*> values;
  std::string names, placeholders;
  for (int i = 0; i < PQnfields(row.result); ++i) {
    if (std::string_view(PQfname(row.result, i)) == "rowid") continue;
    // The separator is chosen before the value is added here and after it for the placeholders,
    // hence the different tests. The number follows the values kept, not the column index: if
    // column 0 is rowid, column 1 still becomes $1 and column 2 becomes ,$2.
    names += fmt::format("{}\"{}\"", values.empty() ? "" : ",", PQfname(row.result, i));
    // libpq returns an empty string for NULL, so it is told apart here; a null pointer as
    // parameter stands for SQL NULL.
    values.push_back(PQgetisnull(row.result, 0, i) ? nullptr : PQgetvalue(row.result, 0, i));
    placeholders += fmt::format("{}${}", values.size() > 1 ? "," : "", values.size());
  }
  const int columns = static_cast<int>(values.size());
  const std::string insertSql = fmt::format("INSERT INTO vlm_bench_raw_insert ({}) VALUES ({})", names, placeholders);
  PgResult(db, PQprepare(db.conn, "insert", insertSql.c_str(), columns, nullptr), insertSql);

  std::uint64_t rows = 0;
  const auto start = Clock::now();
  const auto deadline = start + duration;
  while (Clock::now() < deadline) {
    // With no BEGIN around it, each execution commits by itself, and the answer arrives after that
    // commit. A failure raises and ends the measurement.
    PgResult(db, PQexecPrepared(db.conn, "insert", columns, values.data(), nullptr, nullptr, 0), "raw insert");
    ++rows;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Comes after the clock is read, so the drop does not count in the rate.
  PgResult(db, "DROP TABLE vlm_bench_raw_insert");
  return seconds > 0 ? static_cast<double>(rows) / seconds : 0;
}

double RawPgSelectSerialiseMillis(const std::string& conninfo, int limit, int runs, std::size_t* bytes) {
  PgConn db(conninfo);
  // The same capped shape as the service's listing: newest rows of a window, oldest first.
  const std::string sql = fmt::format(
      "SELECT * FROM (SELECT * FROM VLMHistory WHERE ThreadStartTime BETWEEN 0 AND 99999999 "
      "ORDER BY ThreadStartTime DESC LIMIT {}) AS newest ORDER BY ThreadStartTime ASC",
      limit + 1);
  PgResult(db, PQprepare(db.conn, "listing", sql.c_str(), 0, nullptr), sql);

  std::vector<double> times;
  std::string json;
  for (int run = 0; run < runs; ++run) {
    const auto start = Clock::now();
    // Fetches the complete result before any JSON is built, unlike the SQLite version, which
    // formats rows as it steps. Query, transfer and formatting all fall within the time.
    PgResult rows(db, PQexecPrepared(db.conn, "listing", 0, nullptr, nullptr, nullptr, 0), sql);
    // The fields of a run (not the row number, which the service does not answer).
    std::vector<int> fields;
    std::vector<std::string> keys;
    std::vector<bool> numbers;
    for (int i = 0; i < PQnfields(rows.result); ++i) {
      if (std::string_view(PQfname(rows.result, i)) == "rowid") continue;
      fields.push_back(i);
      keys.push_back(fmt::format("\"{}\":", PQfname(rows.result, i)));
      // Looked up once per column and run: a PostgreSQL column has one type for all its rows.
      numbers.push_back(IsPgNumber(PQftype(rows.result, i)));
    }
    json.clear();
    json += "{\"FItems\":[";
    for (int r = 0, n = PQntuples(rows.result); r < n; ++r) {
      json += r ? ",{" : "{";
      for (std::size_t k = 0; k < fields.size(); ++k) {
        const int i = fields[k];
        if (k) json += ',';
        json += keys[k];
        const char* value = PQgetvalue(rows.result, r, i);
        // Tested first, since the value of a NULL reads as an empty string and would otherwise
        // look like empty text.
        if (PQgetisnull(rows.result, r, i))
          json += "null";
        else if (numbers[k])
          json += value;
        else
          AppendJsonText(json, reinterpret_cast<const unsigned char*>(value), PQgetlength(rows.result, r, i));
      }
      json += '}';
    }
    json += "]}";
    // Taken while rows is still alive, so freeing the result is not part of the time.
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  if (bytes) *bytes = json.size();
  return MiddleOf(times);
}

std::uint64_t PgHistoryRowCount(const std::string& conninfo) {
  PgConn db(conninfo);
  PgResult count(db, "SELECT COUNT(*) FROM VLMHistory");
  // COUNT(*) without grouping always gives one row with one column, so the cell exists even for an
  // empty table.
  return std::strtoull(PQgetvalue(count.result, 0, 0), nullptr, 10);
}

void PgAnalyzeHistory(const std::string& conninfo) {
  PgConn db(conninfo);
  PgResult(db, "ANALYZE VLMHistory");
}

// ---- nginx ----

std::optional<fs::path> NginxServer::Find() {
  // The first path this process may execute wins, so the order is the preference; PATH is not
  // searched.
  for (const char* candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
    if (::access(candidate, X_OK) == 0) return fs::path(candidate);
  return std::nullopt;
}

NginxServer::NginxServer(const fs::path& program, const fs::path& folder, std::uint16_t port,
                         const std::string& fixedBody)
    : FFolder(folder), FPort(port) {
  fs::create_directories(FilesFolder());
  // nginx creates the last level of its temporary paths, such as temp/body, but needs the parent
  // to exist.
  fs::create_directories(folder / "temp");
  // Workers of a root master run as another user: let them read the files.
  fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  std::string escaped;
  for (char c : fixedBody) {
    // The body is placed between single quotes in the configuration, where a quote would end it
    // early: it's is written as it\'s.
    if (c == '\'' || c == '\\') escaped += '\\';
    escaped += c;
  }
  const std::string dir = folder.string();
  std::string user;
  // Keeps the workers of a root master as root, where nginx would otherwise switch to its default
  // user. Without root the line is left out, as nginx would ignore it with a warning.
  if (::geteuid() == 0) user = "user root;\n";
  std::ofstream conf(folder / "nginx.conf", std::ios::trunc);
  // With "daemon off" the spawned process stays the master. Otherwise it would fork and exit, and
  // FPid would no longer name the process to wait for and signal.
  conf << user << "worker_processes auto;\ndaemon off;\nmaster_process on;\n"
       << "pid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log warn;\n"
       << "events { worker_connections 4096; }\n"
       << "http {\n  access_log off;\n  sendfile on;\n  tcp_nodelay on;\n"
       << "  keepalive_requests 10000000;\n  keepalive_timeout 300s;\n"
       << "  client_body_temp_path " << dir << "/temp/body;\n  proxy_temp_path " << dir << "/temp/proxy;\n"
       << "  fastcgi_temp_path " << dir << "/temp/fastcgi;\n  uwsgi_temp_path " << dir << "/temp/uwsgi;\n"
       << "  scgi_temp_path " << dir << "/temp/scgi;\n"
       << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << dir << "/www;\n"
       << "    location = /rtc { default_type application/json; return 200 '" << escaped << "'; }\n"
       << "    location /files/ { default_type application/octet-stream; }\n  }\n}\n";
  // Flushes the configuration to disk before nginx is started to read it.
  conf.close();

  const std::string output = (folder / "output.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The actions run in the order added: output must already point to the file when standard error
  // is duplicated from it.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::string programText = program.string(), confText = (folder / "nginx.conf").string(), prefix = dir + "/",
              errorLog = dir + "/error.log";
  // argv needs writable characters, so the options live in named strings that last through the
  // spawn. The -e option names the error log used before the configuration is read, in place of
  // the built-in path.
  std::string c = "-c", p = "-p", e = "-e";
  char* argv[] = {programText.data(), c.data(), confText.data(), p.data(),
                  prefix.data(),      e.data(), errorLog.data(), nullptr};
  const int rc = posix_spawn(&FPid, programText.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so the text is made from rc and not from errno.
  if (rc != 0) throw std::runtime_error(fmt::format("cannot start nginx: {}", std::strerror(rc)));

  // Ready when it answers; the bound only ends a start that hangs.
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  for (;;) {
    try {
      HttpConnection probe("127.0.0.1", port);
      Request request;
      request.body = "{}";
      if (probe.Send(request).status == 200) return;
    } catch (const std::exception&) {}
    int status = 0;
    // A return of FPid means nginx has already exited, for instance because the port was taken, so
    // further probing is pointless and its output becomes the error text.
    if (::waitpid(FPid, &status, WNOHANG) == FPid || Clock::now() > deadline) {
      FPid = -1;
      std::ifstream in(output);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      throw std::runtime_error("nginx did not start: " + text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

NginxServer::~NginxServer() {
  // The check matters because kill with 0 or -1 signals a whole group of processes or all it may
  // reach.
  if (FPid <= 0) return;
  ::kill(FPid, SIGQUIT);
  // SIGQUIT lets nginx finish open requests. It gets 500 polls 10 ms apart, about 5 seconds,
  // before SIGKILL; the waits also reap the child, so no zombie remains.
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (::waitpid(FPid, &status, WNOHANG) == FPid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(FPid, SIGKILL);
  ::waitpid(FPid, nullptr, 0);
}

}  // namespace vlm::bench
