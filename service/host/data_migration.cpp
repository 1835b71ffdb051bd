#include "service/host/data_migration.h"

#include <fmt/format.h>

#include <cstdlib>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/files.h"
#include "common/text.h"
#include "service/functions/lynx_installer.h"
#include "service/stores/audit_store.h"
#include "service/stores/db_backend.h"
#include "service/stores/history_store.h"
#include "service/stores/hostnames_store.h"
#include "service/stores/ipaddresses_store.h"
#include "service/stores/pg_connection.h"
#include "service/stores/session_store.h"
#include "service/stores/status_store.h"
#include "service/stores/uniquelynx_store.h"
#include "service/stores/users_store.h"

namespace vlm::host {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSchemaVersionTable = "vlm_schema_version";
constexpr const char* kProfileFilesTable = "VLMProfileFiles";

// A name in double quotes, as SQL of either database takes any name.
std::string Quoted(std::string_view aName) {
  std::string quoted = "\"";
  for (char c : aName) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// A "file:" URI of aPath with the query aQuery, for sqlite3_open_v2.
std::string SQLiteFileURI(const fs::path& aPath, std::string_view aQuery) {
  std::string uri = "file:";
  for (char c : aPath.string()) {
    if (c == '%' || c == '?' || c == '#')
      uri += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    else
      uri += c;
  }
  return fmt::format("{}?{}", uri, aQuery);
}

// A database failure in words: the database's own message with the kind of failure.
std::string Described(const EDBError& aFailure) {
  const std::string& message = aFailure.SQLiteMessage();
  if (message.empty() || std::string_view(aFailure.what()).find(message) != std::string_view::npos)
    return aFailure.what();
  return fmt::format("{} ({})", message, aFailure.what());
}

// The size of a file; 0 when it is missing.
std::uintmax_t SizeOf(const fs::path& aPath) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(aPath, ec);
  return ec ? 0 : size;
}

// A copy of a database file and its write-ahead log in a temporary folder of its own.
class TLogCopy {
 public:
  explicit TLogCopy(const fs::path& aFile) : FFile(FFolder.Path() / aFile.filename()) {
    fs::copy_file(aFile, FFile);
    fs::copy_file(fs::path(aFile.string() + "-wal"), fs::path(FFile.string() + "-wal"));
  }
  const fs::path& File() const noexcept { return FFile; }

 private:
  TTemporaryFolder FFolder;
  fs::path FFile;
};

// A store's SQLite file, read without a change to the data folder. A file whose
// write-ahead log was checkpointed when the service stopped is opened as immutable, so
// that no -wal and -shm files appear beside it. A file that still has a log (the service
// did not stop cleanly) is read from a copy of both, since reading a log marks its
// shared-memory file.
class TSourceFile {
 public:
  explicit TSourceFile(const fs::path& aPath)
      : FPath(aPath),
        FCopy(SizeOf(fs::path(aPath.string() + "-wal")) > 0 ? std::make_unique<TLogCopy>(aPath) : nullptr),
        FConnection(FCopy ? SQLiteFileURI(FCopy->File(), "mode=ro") : SQLiteFileURI(aPath, "mode=ro&immutable=1")) {
    try {
      FConnection.Open(SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    } catch (const EDBError& e) {
      Fail(e);
    }
  }

  const fs::path& Path() const noexcept { return FPath; }

  // Calls aOnRow for every row of aSQL; a failure of aOnRow is raised as it is.
  void Query(const std::string& aSQL, const std::function<void(const TStatement&)>& aOnRow) {
    sqlite3_stmt* handle = nullptr;
    if (sqlite3_prepare_v2(FConnection.Handle(), aSQL.c_str(), -1, &handle, nullptr) != SQLITE_OK) Fail();
    TStatement statement(handle);
    for (;;) {
      const int rc = statement.Step();
      if (rc == SQLITE_DONE) return;
      if (rc != SQLITE_ROW) Fail();
      aOnRow(statement);
    }
  }

  std::int64_t Count(const std::string& aSQL) {
    std::int64_t count = 0;
    Query(aSQL, [&](const TStatement& aRow) { count = aRow.ColumnInt64(0); });
    return count;
  }

  // The tables in the order they were made (a table refers only to tables before it).
  std::vector<std::string> Tables() {
    std::vector<std::string> tables;
    Query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY "
        "rowid",
        [&](const TStatement& aRow) { tables.push_back(aRow.ColumnText(0)); });
    return tables;
  }

  std::vector<std::string> Columns(const std::string& aTable) {
    std::vector<std::string> columns;
    Query(fmt::format("PRAGMA table_info({})", Quoted(aTable)),
          [&](const TStatement& aRow) { columns.push_back(aRow.ColumnText(1)); });
    return columns;
  }

 private:
  [[noreturn]] void Fail(const EDBError& aFailure) const {
    throw std::runtime_error(fmt::format("Cannot read {}: {}", FPath.string(), Described(aFailure)));
  }
  [[noreturn]] void Fail() const { Fail(EDBError::FromConnection(FConnection.Handle())); }

  fs::path FPath;
  std::unique_ptr<TLogCopy> FCopy;
  TDBConnection FConnection;
};

// The tables of the target's schema (as PostgreSQL names them: in lower case) and
// whether each holds a row.
std::map<std::string, bool> TargetTables(TDBBase& aTarget) {
  std::vector<std::string> names;
  aTarget.Query(
      "SELECT tablename FROM pg_tables WHERE schemaname = current_schema() ORDER BY tablename", {},
      [&](const TStatement& aRow) { names.push_back(aRow.ColumnText(0)); }, false);
  std::map<std::string, bool> tables;
  for (const std::string& name : names)
    tables[name] =
        aTarget.QueryInt64(fmt::format("SELECT count(*) FROM (SELECT 1 FROM {} LIMIT 1) AS t", Quoted(name)), {}) > 0;
  return tables;
}

struct TTargetColumn {
  std::string Name;
  bool Identity = false;
};

std::vector<TTargetColumn> TargetColumns(TDBBase& aTarget, const std::string& aTable) {
  std::vector<TTargetColumn> columns;
  aTarget.Query(
      "SELECT column_name, is_identity FROM information_schema.columns WHERE table_schema = current_schema() AND "
      "table_name = ? ORDER BY ordinal_position",
      {TDBValue(aTable)}, [&](const TStatement& aRow) {
        columns.push_back({aRow.ColumnText(0), aRow.ColumnText(1) == "YES"});
      });
  return columns;
}

std::int64_t TargetCount(TDBBase& aTarget, std::string_view aTable) {
  return aTarget.QueryInt64(fmt::format("SELECT count(*) FROM {}", aTable));
}

void CheckCounts(std::string_view aTable, std::int64_t aSource, std::int64_t aTarget) {
  if (aSource != aTarget)
    throw std::runtime_error(
        fmt::format("{}: {} rows were read but the database holds {} after the copy", aTable, aSource, aTarget));
}

// One row's values as the source holds them; texts and bytes live in the buffers until
// the row is written.
class TRowValues {
 public:
  explicit TRowValues(std::size_t aColumns) : FValues(aColumns), FTexts(aColumns), FBytes(aColumns) {}

  std::span<const TDBValue> Read(const TStatement& aRow) {
    for (std::size_t i = 0; i < FValues.size(); ++i) {
      const int column = static_cast<int>(i);
      switch (aRow.ColumnType(column)) {
        case SQLITE_INTEGER:
          FValues[i] = TDBValue(static_cast<long long>(aRow.ColumnInt64(column)));
          break;
        case SQLITE_FLOAT:
          FValues[i] = TDBValue(aRow.ColumnDouble(column));
          break;
        case SQLITE_TEXT:
          aRow.ReadText(column, FTexts[i]);
          FValues[i] = TDBValue(FTexts[i]);
          break;
        case SQLITE_BLOB:
          FBytes[i] = aRow.ColumnBlob(column);
          FValues[i] = TDBValue::Blob(FBytes[i]);
          break;
        default:
          FValues[i] = TDBValue();
      }
    }
    return FValues;
  }

 private:
  std::vector<TDBValue> FValues;
  std::vector<std::string> FTexts;
  std::vector<std::vector<std::uint8_t>> FBytes;
};

// Copies every row of aTable of the file, then of the tables in aAlso (of the same
// columns: the staging table of history.db, whose rows follow those of VLMHistory), into
// its table of the target (aTargetTable, made by the store) in the order of SQLite's row
// numbers, which go into the target's column "rowid" where it has one. A column the target
// lacks must hold only NULLs (a column a file upgrade emptied). Returns the rows, counted
// on both sides.
std::int64_t CopyRows(TSourceFile& aSource, TDBBase& aTarget, const std::string& aTable,
                      const std::vector<std::string>& aAlso, const std::string& aTargetTable) {
  const std::vector<TTargetColumn> targetColumns = TargetColumns(aTarget, aTargetTable);
  const auto targetColumn = [&](std::string_view aName) -> const TTargetColumn* {
    for (const TTargetColumn& column : targetColumns)
      if (column.Name == aName) return &column;
    return nullptr;
  };
  std::vector<std::string> selected, inserted;
  bool identity = false;
  const auto pair = [&](std::string aSelect, const TTargetColumn& aColumn) {
    selected.push_back(std::move(aSelect));
    inserted.push_back(Quoted(aColumn.Name));
    identity = identity || aColumn.Identity;
  };
  for (const std::string& column : aSource.Columns(aTable)) {
    if (const TTargetColumn* target = targetColumn(PostgreSqlColumnName(column))) {
      pair(Quoted(column), *target);
    } else if (aSource.Count(
                   fmt::format("SELECT count(*) FROM {} WHERE {} IS NOT NULL", Quoted(aTable), Quoted(column))) > 0) {
      throw std::runtime_error(fmt::format(
          "{}: the column {} of {} has values but no place in the PostgreSQL table (start the service on the data "
          "folder once, so that it upgrades its files, stop it and migrate again)",
          aSource.Path().string(), column, aTable));
    }
  }
  const bool hasRowid = std::find(inserted.begin(), inserted.end(), Quoted("rowid")) != inserted.end();
  if (const TTargetColumn* rowid = targetColumn("rowid"); rowid && !hasRowid) pair("rowid", *rowid);

  std::string placeholders;
  for (std::size_t i = 0; i < inserted.size(); ++i) placeholders += i > 0 ? ", ?" : "?";
  std::string names, expressions;
  for (std::size_t i = 0; i < inserted.size(); ++i) {
    names += (i > 0 ? ", " : "") + inserted[i];
    expressions += (i > 0 ? ", " : "") + selected[i];
  }
  const std::string insert = fmt::format("INSERT INTO {} ({}){} VALUES ({})", Quoted(aTargetTable), names,
                                         identity ? " OVERRIDING SYSTEM VALUE" : "", placeholders);
  TRowValues values(selected.size());
  std::int64_t rows = 0;
  std::int64_t sourceRows = 0;
  std::vector<std::string> tables{aTable};
  tables.insert(tables.end(), aAlso.begin(), aAlso.end());
  for (const std::string& table : tables) {
    aSource.Query(fmt::format("SELECT {} FROM {} ORDER BY rowid", expressions, Quoted(table)),
                  [&](const TStatement& aRow) {
                    aTarget.Execute(insert, values.Read(aRow));
                    ++rows;
                  });
    sourceRows += aSource.Count(fmt::format("SELECT count(*) FROM {}", Quoted(table)));
  }
  // The numbers given from now on follow the highest one copied.
  for (const TTargetColumn& column : targetColumns) {
    if (column.Identity && rows > 0)
      aTarget.QueryInt64(fmt::format("SELECT setval(pg_get_serial_sequence(?, ?), max({})) FROM {}",
                                     Quoted(column.Name), Quoted(aTargetTable)),
                         {TDBValue(Quoted(aTargetTable)), TDBValue(column.Name)});
  }
  CheckCounts(aTable, sourceRows, TargetCount(aTarget, Quoted(aTargetTable)));
  return rows;
}

std::int64_t CopyTable(TSourceFile& aSource, TDBBase& aTarget, const std::string& aTable,
                       const std::vector<std::string>& aAlso, const std::string& aTargetTable) {
  try {
    return CopyRows(aSource, aTarget, aTable, aAlso, aTargetTable);
  } catch (const EDBError& e) {
    throw std::runtime_error(fmt::format("{}: {}", aTable, Described(e)));
  }
}

// The published file of each managed profile (Profiles/<name>, any letter case; the one
// spelled as the profile's row, else the newest) into VLMProfileFiles, keyed by its file
// name as the publish spelt it. Files of no profile are left out and named.
std::int64_t CopyProfileFiles(TSourceFile& aUsers, TDBBase& aTarget, const fs::path& aDataFolder,
                              TMigrationOutcome& aOutcome) {
  std::vector<std::string> profiles;
  aUsers.Query("SELECT Profilename FROM VLMProfiles ORDER BY rowid",
               [&](const TStatement& aRow) { profiles.push_back(aRow.ColumnText(0)); });
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(aDataFolder / kProfilesFolderName, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) files.push_back(it->path());
  std::set<fs::path> taken;
  std::int64_t copied = 0;
  for (const std::string& profile : profiles) {
    std::optional<fs::path> chosen;
    for (const fs::path& file : files) {
      if (!SameTextASCII(file.filename().string(), profile)) continue;
      if (file.filename() == profile) {
        chosen = file;
        break;
      }
      if (!chosen || fs::last_write_time(file) > fs::last_write_time(*chosen)) chosen = file;
    }
    if (!chosen) continue;
    taken.insert(*chosen);
    const std::string content = ReadWholeFile(*chosen);
    aTarget.Execute(fmt::format("INSERT INTO {} (Profilename, Content) VALUES (?, ?)", kProfileFilesTable),
                    {TDBValue(chosen->filename().string()),
                     TDBValue::Blob({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()})},
                    false);
    ++copied;
  }
  for (const fs::path& file : files)
    if (!taken.contains(file)) aOutcome.FilesLeft.push_back(file.string());
  CheckCounts(kProfileFilesTable, copied, TargetCount(aTarget, kProfileFilesTable));
  for (fs::directory_iterator it(aDataFolder / kUploadsFolderName, ec), end; !ec && it != end; it.increment(ec))
    ++aOutcome.UploadsLeft;
  return copied;
}

// The agent installer of the data folder into VLMAgentInstaller and its parts, as a node
// on PostgreSQL keeps it.
void CopyInstaller(TDBUniqueLYNX& aAgents, const fs::path& aDataFolder, TMigrationOutcome& aOutcome) {
  const fs::path file = aDataFolder / kLYNXInstallerFileName;
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return;
  const auto size = static_cast<std::int64_t>(fs::file_size(file));
  TLYNXInstDownlThread::StoreInstallerFile(aAgents, file);
  const std::int64_t parts = (size + TDBUniqueLYNX::kInstallerPartSize - 1) / TDBUniqueLYNX::kInstallerPartSize;
  CheckCounts("VLMAgentInstaller", 1, TargetCount(aAgents, "VLMAgentInstaller"));
  CheckCounts("VLMAgentInstallerPart", parts, TargetCount(aAgents, "VLMAgentInstallerPart"));
  const std::int64_t stored =
      aAgents.QueryInt64("SELECT coalesce(sum(octet_length(Bytes)), 0) FROM VLMAgentInstallerPart");
  if (stored != size)
    throw std::runtime_error(
        fmt::format("{}: {} bytes were read but the database holds {}", file.string(), size, stored));
  aOutcome.Tables.push_back({"VLMAgentInstaller", 1});
  aOutcome.Tables.push_back({"VLMAgentInstallerPart", parts});
}

TMigrationOutcome Migrate(const fs::path& aDataFolder, const std::string& aURI) {
  auto connection = std::make_shared<TPgConnection>(aURI);
  connection->Open();
  TDBBase target("migration");
  target.ShareConnection(connection);
  if (std::string error = target.Connect(false); !error.empty()) throw std::runtime_error(error);

  // Each store makes its tables on the shared connection, in the transaction below.
  auto users = std::make_unique<TDBUsers>();
  auto agents = std::make_unique<TDBUniqueLYNX>();
  auto sessions = std::make_unique<TDBSessions>();
  std::vector<TDBBase*> stores;
  std::vector<std::unique_ptr<TDBBase>> others;
  others.push_back(std::make_unique<TDBHistory>());
  others.push_back(std::make_unique<TDBStatus>());
  others.push_back(std::make_unique<TDBAudit>());
  others.push_back(std::make_unique<TDBIPAddresses>());
  others.push_back(std::make_unique<TDBHostnames>());
  stores.push_back(users.get());
  for (const auto& store : others) stores.push_back(store.get());
  stores.push_back(agents.get());
  stores.push_back(sessions.get());

  TMigrationOutcome outcome;
  std::string copiedTables;
  target.Transaction([&] {
    const std::map<std::string, bool> before = TargetTables(target);
    for (const auto& [table, hasRows] : before)
      if (hasRows && table != kSchemaVersionTable)
        throw std::runtime_error(fmt::format(
            "The database already holds data (the table {} has rows): migrate into an empty database or schema",
            table));
    for (TDBBase* store : stores) {
      store->ShareConnection(connection);
      if (std::string error = store->Connect(true); !error.empty())
        throw std::runtime_error(fmt::format("The tables of {} cannot be made: {}", store->FileName(), error));
    }
    // What the stores wrote when they found their tables empty (the built-in
    // administrator, ...) goes: the data folder's rows take its place.
    const std::map<std::string, bool> tables = TargetTables(target);
    std::string all;
    for (const auto& [table, hasRows] : tables)
      if (table != kSchemaVersionTable) all += (all.empty() ? "" : ", ") + Quoted(table);
    if (!all.empty()) target.Execute(fmt::format("TRUNCATE {}", all), {}, false);

    for (TDBBase* store : stores) {
      const fs::path file = aDataFolder / store->FileName();
      std::error_code ec;
      if (!fs::is_regular_file(file, ec)) continue;
      TSourceFile source(file);
      if (store == sessions.get()) {
        for (const std::string& table : source.Tables())
          outcome.SessionsLeft += source.Count(fmt::format("SELECT count(*) FROM {}", Quoted(table)));
        continue;
      }
      const std::vector<std::string> sourceTables = source.Tables();
      const bool staged =
          std::find(sourceTables.begin(), sourceTables.end(), kHistoryStagingTable) != sourceTables.end();
      for (const std::string& table : sourceTables) {
        // Rows a killed service left staged go with those of VLMHistory.
        if (table == kHistoryStagingTable) continue;
        std::vector<std::string> also;
        if (staged && table == "VLMHistory") also.emplace_back(kHistoryStagingTable);
        const std::string targetTable = PostgreSqlColumnName(table);
        if (!tables.contains(targetTable)) {
          if (source.Count(fmt::format("SELECT count(*) FROM {}", Quoted(table))) > 0)
            throw std::runtime_error(
                fmt::format("{}: the table {} has no place in the PostgreSQL database", file.string(), table));
          continue;
        }
        outcome.Tables.push_back({table, CopyTable(source, target, table, also, targetTable)});
      }
      if (store == users.get())
        outcome.Tables.push_back({kProfileFilesTable, CopyProfileFiles(source, target, aDataFolder, outcome)});
    }
    CopyInstaller(*agents, aDataFolder, outcome);
    copiedTables = all;
  });
  // The planner's statistics of the copied rows now, not when autovacuum comes round to
  // them: until then it takes a table of many rows for an empty one (a listing of the
  // newest runs then reads and sorts every row of its window). A failure here leaves the
  // copy as it is; autovacuum gathers them later.
  if (!copiedTables.empty()) {
    try {
      target.Execute(fmt::format("ANALYZE {}", copiedTables), {}, false);
    } catch (const std::exception&) {
      // See above.
    }
  }
  return outcome;
}

}  // namespace

TTemporaryFolder::TTemporaryFolder() {
  std::string pattern = (fs::temp_directory_path() / "vlmmigrate.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error(fmt::format("Cannot make a temporary folder in {}", fs::temp_directory_path().string()));
  FPath = pattern;
}

TTemporaryFolder::~TTemporaryFolder() {
  std::error_code ec;
  fs::remove_all(FPath, ec);
}

TMigrationOutcome MigrateDataFolder(const fs::path& aDataFolder, const std::string& aURI) {
  try {
    return Migrate(aDataFolder, aURI);
  } catch (const EDBError& e) {
    throw std::runtime_error(Described(e));
  }
}

std::string WithoutPassword(std::string aText, const std::string& aURI) {
  std::vector<std::string> secrets;
  const std::size_t scheme = aURI.find("://");
  if (scheme != std::string::npos) {
    const std::size_t start = scheme + 3;
    const std::size_t end = std::min(aURI.find_first_of("/?", start), aURI.size());
    const std::string_view authority = std::string_view(aURI).substr(start, end - start);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view user = authority.substr(0, at);
      if (const std::size_t colon = user.find(':'); colon != std::string_view::npos)
        secrets.emplace_back(user.substr(colon + 1));
    }
  }
  if (const std::size_t query = aURI.find('?'); query != std::string::npos) {
    std::string_view rest = std::string_view(aURI).substr(query + 1);
    while (!rest.empty()) {
      const std::size_t amp = std::min(rest.find('&'), rest.size());
      const std::string_view parameter = rest.substr(0, amp);
      if (SameTextASCII(parameter.substr(0, std::min<std::size_t>(parameter.size(), 9)), "password="))
        secrets.emplace_back(parameter.substr(9));
      rest.remove_prefix(std::min(amp + 1, rest.size()));
    }
  }
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t at = aText.find(secret); at != std::string::npos; at = aText.find(secret, at + 3))
      aText.replace(at, secret.size(), "***");
  }
  return aText;
}

}  // namespace vlm::host
