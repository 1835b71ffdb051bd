// The PostgreSQL database's part of a full backup: pg_dump in its custom format into the
// backup folder ("postgresql.dump"), proven by "pg_restore --list" (which reads the
// whole table of contents) before it counts.
//
// The password of the connection URI never appears on a command line (other users of
// the machine can read those): the URI is handed to pg_dump as libpq's keywords without
// it, and the password goes into PGPASSWORD of the child's environment alone.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm {

inline constexpr const char* kPgDumpFileName = "postgresql.dump";

// What the log says when pg_dump or pg_restore cannot be found.
inline constexpr std::string_view kPgDumpMissingText =
    "Database backup: pg_dump and pg_restore were not found on the PATH, so the tables kept in PostgreSQL are not "
    "in this backup; back up the PostgreSQL database with the database's own tools (pg_dump, or a standby server "
    "with streaming replication)";

// A program's run: its arguments (the first is the program) and the variables added to
// (or replacing those of) the service's environment.
struct TProgramRun {
  std::vector<std::string> Arguments;
  std::vector<std::string> Environment;  // "NAME=value"
};

// The run of aProgram (pg_dump) writing the custom format of the database of aURI into
// aFile. Raises std::runtime_error when libpq cannot read the URI (never naming it: it
// may hold a password).
TProgramRun PgDumpRun(const std::string& aProgram, const std::string& aURI, const std::string& aFile);

// The full path of a program found on the PATH; empty when it is not there.
std::string FindProgramOnPath(std::string_view aName);

// Dumps the database of aURI into aFile and proves the dump. aPauseOrStop(ms) waits up
// to ms milliseconds and answers true when the backup is to stop (pg_dump is then
// ended). Empty on success, else why not (aFile is then removed).
std::string DumpPostgreSqlDatabase(const std::string& aURI, const std::filesystem::path& aFile,
                                   const std::function<bool(int)>& aPauseOrStop);

}  // namespace vlm
