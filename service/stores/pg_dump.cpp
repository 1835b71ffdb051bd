/*
 * Runs pg_dump and then pg_restore as child processes and answers with a text that is empty when
 * the dump can be read back. DumpPostgreSqlDatabase finds both programs, has PgDumpRun turn the
 * connection URI into arguments and environment, and passes these to RunProgram, which starts the
 * child and polls it until it ends or the caller asks to stop. Failures travel as exceptions up to
 * DumpPostgreSqlDatabase, which removes the file and returns their message.
 */
#include "service/stores/pg_dump.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vlm {

namespace fs = std::filesystem;

namespace {

// A value of libpq's keyword=value form: quoted, with quotes and backslashes escaped.
std::string ConninfoValue(std::string_view aValue) {
  // Quotes let a value hold spaces or be empty; a quote or backslash inside gets a backslash
  // before it, so a'b becomes 'a\'b'.
  std::string quoted = "'";
  for (char c : aValue) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

std::string ReadWhole(const fs::path& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The last line of a program's complaint, for the log.
std::string LastLine(std::string aText) {
  while (!aText.empty() && (aText.back() == '\n' || aText.back() == '\r' || aText.back() == ' ')) aText.pop_back();
  // The trailing line ends are gone by now, so a newline found here separates two lines: "x\ny\n"
  // gives "y", and a single line is returned whole.
  const std::size_t newline = aText.rfind('\n');
  return newline == std::string::npos ? aText : aText.substr(newline + 1);
}

// An empty file readable by the service's user alone, which a program then writes.
void CreatePrivateFile(const fs::path& aPath) {
  // The mode given here counts only when the call creates the file; one that already exists keeps
  // its own, hence the fchmod that follows.
  const int fd = ::open(aPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error(fmt::format("Cannot create {}: {}", aPath.string(), std::strerror(errno)));
  ::fchmod(fd, 0600);
  ::close(fd);
}

struct TRunOutcome {
  // To be looked at before ExitCode: a program that was told to stop may end by the signal or with
  // a code of its own.
  bool Stopped = false;
  int ExitCode = -1;  // -1: ended by a signal
  std::string Output;
  std::string Errors;
};

// Runs the program with its standard output and error in files beside aFile, polling
// aPauseOrStop while it runs.
TRunOutcome RunProgram(const TProgramRun& aRun, const fs::path& aFile, const std::function<bool(int)>& aPauseOrStop) {
  const fs::path out = aFile.string() + ".out";
  const fs::path err = aFile.string() + ".err";
  CreatePrivateFile(out);
  CreatePrivateFile(err);
  // From here on both files go away however the function is left, by return or by exception; their
  // text is in the outcome before that.
  struct TRemove {
    fs::path a, b;
    ~TRemove() {
      std::error_code ignored;
      fs::remove(a, ignored);
      fs::remove(b, ignored);
    }
  } remove{out, err};

  // The service's environment with the run's variables in place of those of the same name.
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    // The name keeps its '=', so that only the whole name matches: without it, PGPASSWORD=x of the
    // run would also displace an inherited PGPASS.
    const std::string_view name = variable.substr(0, variable.find('=') + 1);
    bool replaced = false;
    for (const std::string& own : aRun.Environment) replaced = replaced || std::string_view(own).starts_with(name);
    if (!replaced) environment.emplace_back(variable);
  }
  for (const std::string& own : aRun.Environment) environment.push_back(own);
  std::vector<char*> envp;
  // Pointers are taken only when the vector is complete, since a growing vector moves its strings
  // and would leave these dangling.
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::vector<std::string> arguments = aRun.Arguments;
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // With files in place of pipes the child cannot block on a full pipe while this process only
  // polls it.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) throw std::runtime_error(fmt::format("Cannot run {}: {}", arguments[0], std::strerror(rc)));

  TRunOutcome outcome;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) throw std::runtime_error(fmt::format("Cannot wait for {}", arguments[0]));
    // waitpid answers 0 while the child runs; the wait of up to 50 ms then paces the loop. An
    // interrupted waitpid simply goes round again.
    if (done == 0 && aPauseOrStop(50)) {
      outcome.Stopped = true;
      ::kill(pid, SIGTERM);
      // The child is waited for after the signal too, so that no zombie stays behind and nothing
      // writes to the files once they are removed.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
      break;
    }
  }
  outcome.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.Output = ReadWhole(out);
  outcome.Errors = ReadWhole(err);
  return outcome;
}

}  // namespace

TProgramRun PgDumpRun(const std::string& aProgram, const std::string& aURI, const std::string& aFile) {
  char* error = nullptr;
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(PQconninfoParse(aURI.c_str(), &error),
                                                                       PQconninfoFree);
  // The reason libpq gives is freed unread, because it can quote parts of the URI.
  if (!options) {
    if (error != nullptr) PQfreemem(error);
    throw std::runtime_error("The setting Database is not a connection URI that libpq can read");
  }
  std::string conninfo;
  TProgramRun run;
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    // Options the URI does not mention have no value here and are left to pg_dump's own defaults.
    if (option->val == nullptr) continue;
    if (std::string_view(option->keyword) == "password") {
      run.Environment.push_back(std::string("PGPASSWORD=") + option->val);
      continue;
    }
    conninfo += fmt::format("{}{}={}", conninfo.empty() ? "" : " ", option->keyword, ConninfoValue(option->val));
  }
  // A URI with user u, password p and database d gives --dbname=user='u' dbname='d' and
  // PGPASSWORD=p. With --no-password a missing password makes pg_dump fail instead of prompting
  // for one.
  run.Arguments = {aProgram, "--format=custom", "--no-password", "--file=" + aFile, "--dbname=" + conninfo};
  return run;
}

std::string FindProgramOnPath(std::string_view aName) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (folder.empty()) continue;
    const fs::path candidate = fs::path(folder) / aName;
    // Folders can pass the X_OK test too, hence the second check. The first match in the order of
    // the PATH wins.
    if (::access(candidate.c_str(), X_OK) == 0 && fs::is_regular_file(candidate)) return candidate.string();
  }
  return {};
}

std::string DumpPostgreSqlDatabase(const std::string& aURI, const fs::path& aFile,
                                   const std::function<bool(int)>& aPauseOrStop) {
  const std::string dump = FindProgramOnPath("pg_dump");
  const std::string restore = FindProgramOnPath("pg_restore");
  // Answered before aFile is touched, so a file already there stays as it was.
  if (dump.empty() || restore.empty()) return std::string(kPgDumpMissingText);
  std::error_code ignored;
  try {
    // Created first so that the dump has the private mode from its first byte.
    CreatePrivateFile(aFile);
    const TRunOutcome dumped = RunProgram(PgDumpRun(dump, aURI, aFile.string()), aFile, aPauseOrStop);
    if (dumped.Stopped) throw std::runtime_error("stopped");
    if (dumped.ExitCode != 0)
      throw std::runtime_error(fmt::format("pg_dump failed ({}): {}", dumped.ExitCode, LastLine(dumped.Errors)));
    if (fs::file_size(aFile) == 0) throw std::runtime_error("pg_dump wrote an empty file");
    // Listing needs no connection, so this run gets no variables of its own.
    const TRunOutcome listed = RunProgram({{restore, "--list", aFile.string()}, {}}, aFile, aPauseOrStop);
    if (listed.Stopped) throw std::runtime_error("stopped");
    if (listed.ExitCode != 0)
      throw std::runtime_error(
          fmt::format("pg_restore --list cannot read the dump ({}): {}", listed.ExitCode, LastLine(listed.Errors)));
    if (listed.Output.empty()) throw std::runtime_error("pg_restore --list found nothing in the dump");
    return {};
  } catch (const std::exception& e) {
    // The form with an error code does not throw, so a failed removal cannot replace the reason
    // being returned.
    fs::remove(aFile, ignored);
    return e.what();
  }
}

}  // namespace vlm
