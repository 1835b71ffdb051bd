// What the machine does without the service, measured in the same run as the service:
// raw SQLite inserts and a select with its JSON, and nginx answering over HTTP.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

namespace vlm::bench {

// Durable single-row inserts (or `rowsPerTransaction` rows per transaction) into a copy of
// the history table of `sourceDb` in a new file in `folder`, journal mode "WAL" or
// "DELETE", synchronous FULL, for `duration` or `maxRows` rows. Rows per second.
double RawInsertRate(const std::filesystem::path& sourceDb, const std::filesystem::path& folder,
                     const std::string& journalMode, int rowsPerTransaction, std::chrono::milliseconds duration,
                     std::uint64_t maxRows);

// The newest `limit` rows of the history table of `db` (the capped listing: newest
// limit + 1 rows of the window, oldest first) as compact JSON objects with the column
// names, `runs` times; the median time in milliseconds. `bytes` gets the size of one
// JSON text.
double RawSelectSerialiseMillis(const std::filesystem::path& db, int limit, int runs, std::size_t* bytes = nullptr);

// The same two on PostgreSQL, through libpq at `conninfo` (a connection string or URI):
// single-row inserts, each its own transaction with synchronous_commit on, into a copy of
// the table VLMHistory there (same columns and indexes, a table of its own, dropped at the
// end), for `duration`, in rows per second; and the listing of RawSelectSerialiseMillis
// from VLMHistory with its compact JSON, the median time in milliseconds.
double RawPgInsertRate(const std::string& conninfo, std::chrono::milliseconds duration);
double RawPgSelectSerialiseMillis(const std::string& conninfo, int limit, int runs, std::size_t* bytes = nullptr);
// The rows of the table VLMHistory at `conninfo`.
std::uint64_t PgHistoryRowCount(const std::string& conninfo);
// ANALYZE of the table VLMHistory at `conninfo`: the planner's statistics of the rows
// loaded, as autovacuum would gather them within a minute or so.
void PgAnalyzeHistory(const std::string& conninfo);

// nginx from the system, on a loopback port with a configuration of its own: "POST /rtc"
// answered with a fixed JSON body, and the files of a folder served under "/files/".
class NginxServer {
 public:
  // The nginx program, or nullopt when none is installed.
  static std::optional<std::filesystem::path> Find();

  NginxServer(const std::filesystem::path& program, const std::filesystem::path& folder, std::uint16_t port,
              const std::string& fixedBody);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  std::uint16_t Port() const { return FPort; }
  std::filesystem::path FilesFolder() const { return FFolder / "www" / "files"; }

 private:
  std::filesystem::path FFolder;
  std::uint16_t FPort;
  pid_t FPid = -1;
};

}  // namespace vlm::bench
