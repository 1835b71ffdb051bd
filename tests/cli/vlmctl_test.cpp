// vlmctl, the built program, against the real service on a loopback port: every group of
// commands once, the three output forms, the exit codes, where the password comes from,
// and the certificate check over TLS.
#include "tests/support/service_process.h"
#include "tests/support/temp_dir.h"

#include "common/datetime.h"
#include "common/text.h"
#include "model/json.h"
#include "model/wire_contract.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare this; Run copies the test's environment from it.
extern char** environ;

namespace vlm::test {
namespace {

namespace fn = wire::fn;
namespace P = wire::param;
using ::testing::HasSubstr;
using ::testing::Not;

// Binary mode keeps the CR LF line ends that the CSV checks compare. A file that cannot be opened
// reads as empty text.
std::string ReadWhole(const std::filesystem::path& aFile) {
  std::ifstream in(aFile, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the text is in the file before a
// vlmctl started next reads it.
void WriteWhole(const std::filesystem::path& aFile, const std::string& aText) {
  std::ofstream(aFile, std::ios::binary | std::ios::trunc) << aText;
}

// Exit stays -1 when the program could not be started, a value no finished process gives.
struct TResult {
  int Exit = -1;
  std::string Out;
  std::string Err;
};

// Lets a failed expectation show the exit code and both outputs of the run.
std::ostream& operator<<(std::ostream& aOut, const TResult& aResult) {
  return aOut << "exit " << aResult.Exit << "\nstdout:\n" << aResult.Out << "\nstderr:\n" << aResult.Err;
}

// The fingerprint the service's status page shows.
std::string StatusFingerprint(const ServiceProcess& aService) {
  const std::string page = aService.Client().Request("GET", "/STATUS").body;
  const std::string marker = "TLS Certificate SHA-256 = ";
  const auto at = page.find(marker);
  // 95 is the length of a SHA-256 fingerprint: 32 hex pairs and 31 colons. Without the marker the
  // result is empty, which the caller's size check catches.
  return at == std::string::npos ? std::string() : page.substr(at + marker.size(), 95);
}

class VlmctlTest : public ::testing::Test {
 protected:
  // Runs vlmctl against the service, in a session of its own (no terminal to ask on),
  // with the environment of the test but for the passwords and the console's settings,
  // plus aEnvironment ("NAME=VALUE").
  TResult Run(std::vector<std::string> aArgs, std::vector<std::string> aEnvironment = {"VLM_PASSWORD="}) {
    // These options come before the test's own arguments, so a test can pass another --port later
    // on the line and have that one take effect.
    aArgs.insert(aArgs.begin(), {VLMCTL_BINARY, "--port", std::to_string(FService.Port()), "--timeout",
                                 std::to_string(kTestPatience.count())});
    // Points the settings folder into the temporary home, so certificates trusted by the user who
    // runs the tests cannot change a result.
    std::vector<std::string> environment = {"XDG_CONFIG_HOME=" + (FHome / "config").string(),
                                            "HOME=" + FHome.Path().string()};
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      // The replaced names are dropped rather than added twice, as it is not certain which of two
      // equal names a program would see. The default aEnvironment sets an empty password; passing
      // {} leaves VLM_PASSWORD unset, which is a different case.
      if (!entry.starts_with("VLM_") && !entry.starts_with("XDG_CONFIG_HOME=") && !entry.starts_with("HOME="))
        environment.emplace_back(entry);
    }
    environment.insert(environment.end(), aEnvironment.begin(), aEnvironment.end());

    const auto out = FHome / "out.txt";
    const auto err = FHome / "err.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Output goes to files, not pipes, so a long output cannot block the child while the test
    // waits for it. O_TRUNC removes what the previous run wrote.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A new session has no controlling terminal, so a password prompt cannot reach the terminal
    // the tests were started from.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    // The pointers lead into the strings of aArgs and environment, so neither vector may change
    // until the process is started. A null pointer ends each array.
    std::vector<char*> argv;
    for (std::string& arg : aArgs) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself instead of setting errno, and does not search
    // PATH for the program.
    const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    TResult result;
    if (spawned != 0) {
      result.Err = "cannot start " + std::string(VLMCTL_BINARY);
      return result;
    }
    int status = 0;
    // A signal may interrupt the wait; it is then repeated, or the status would be missing and the
    // child left unreaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A death by signal is shown the way a shell does it: signal 11 gives 139, which no test
    // expects.
    result.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.Out = ReadWhole(out);
    result.Err = ReadWhole(err);
    return result;
  }

  // Runs a command that must succeed; its standard output.
  std::string Ok(std::vector<std::string> aArgs, std::vector<std::string> aEnvironment = {"VLM_PASSWORD="}) {
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a
    // failure the test goes on with whatever was printed.
    const TResult result = Run(std::move(aArgs), std::move(aEnvironment));
    EXPECT_EQ(result.Exit, 0) << result;
    return result.Out;
  }

  // GoogleTest builds a new fixture for each test, so each has its own service object and home
  // folder, and runs within one test share them.
  ServiceProcess FService;
  TempDir FHome;
};

// Follows one user through a whole life: security profile, user, group membership, login, password
// change and removal. Later steps depend on the records made by earlier ones.
TEST_F(VlmctlTest, UsersGroupsAndSecurityProfiles) {
  Ok({"security-profiles", "add", "Ops", "Description=Operators", "CanRunProfilesManually=true"});
  // Names only one field; the checks below show that the description and the other permission
  // survive. It also shows that "yes" is taken for a boolean as well as "true".
  Ok({"security-profiles", "modify", "Ops", "CanCreateProfiles=yes"});
  const SecurityArray profiles = FromJSON<SecurityArray>(Ok({"security-profiles", "list", "--json"}));
  const auto ops = std::find_if(profiles.begin(), profiles.end(), [](auto& p) { return p.ProfileName == "Ops"; });
  // Must stop the test, because the iterator is dereferenced next.
  ASSERT_NE(ops, profiles.end());
  EXPECT_EQ(ops->Description, "Operators");
  EXPECT_FALSE(ops->AllAccess);
  EXPECT_TRUE(ops->CanRunProfilesManually);
  EXPECT_TRUE(ops->CanCreateProfiles);

  // A new user's password comes from the environment, like the login's.
  Ok({"users", "add", "alice", "SecurityProfile=Ops", "Description=Alice A."},
     {"VLM_PASSWORD=", "VLM_NEW_PASSWORD=pw1"});
  // The comma in the new text is there for the CSV check below, where it forces quotes.
  Ok({"users", "modify", "alice", "Description=Alice, B."});
  // The table: field names as columns, aligned, the password hash hidden.
  const std::string table = Ok({"users", "list"});
  const std::string header = table.substr(0, table.find('\n'));
  EXPECT_THAT(header,
              ::testing::MatchesRegex("Username +Description +MD5Password +ClearPassword +Roles +SecurityProfile "
                                      "+LastLogin +LastAddress"));
  // The line break in front and the space behind make this match only a row whose first column is
  // exactly alice.
  const auto alice = table.find("\nalice ");
  ASSERT_NE(alice, std::string::npos) << table;
  // The search for the row's end starts after the line break just matched; otherwise it would find
  // that one and the row would be empty.
  const std::string row = table.substr(alice + 1, table.find('\n', alice + 1) - alice - 1);
  // Cells are looked up at the offset of their heading, which proves the alignment as well as the
  // value. "Alice, B." has nine characters.
  EXPECT_EQ(row.substr(header.find("Description"), 9), "Alice, B.");
  // Eight asterisks and a space of padding: the mask shows nothing of the hash.
  EXPECT_EQ(row.substr(header.find("MD5Password"), 9), "******** ");
  EXPECT_EQ(row.substr(header.find("SecurityProfile"), 4), "Ops ");
  // CSV: the header, a quoted field with a comma.
  const std::string csv = Ok({"users", "list", "--csv", "--columns", "Username,Description,SecurityProfile"});
  EXPECT_THAT(csv, HasSubstr("Username,Description,SecurityProfile\r\n"));
  EXPECT_THAT(csv, HasSubstr("alice,\"Alice, B.\",Ops\r\n"));

  Ok({"groups", "add", "Team", "Description=The team"});
  Ok({"groups", "modify", "Team", "Description=Night shift"});
  Ok({"groups", "add-user", "Team", "alice"});
  // Compares the whole output, so an extra member would fail too. With no members left, the
  // heading is still printed, as checked after remove-user.
  EXPECT_EQ(Ok({"groups", "users", "Team", "--csv"}), "Name\r\nalice\r\n");
  EXPECT_EQ(FromJSON<StringsArray>(Ok({"users", "groups", "alice", "--json"})).Items(),
            std::vector<std::string>{"Team"});
  EXPECT_THAT(Ok({"groups", "list"}), HasSubstr("Team  Night shift"));
  Ok({"groups", "remove-user", "Team", "alice"});
  EXPECT_EQ(Ok({"groups", "users", "Team", "--csv"}), "Name\r\n");

  // The new user logs in with the password file; not an administrator, the service says no.
  WriteWhole(FHome / "alice.pw", "pw1\n");
  const std::string aliceFile = "--password-file=" + (FHome / "alice.pw").string();
  // VLM_PASSWORD is also set, to an empty text, so this login shows that the password file goes
  // before the environment. The line break at the end of the file is not part of the password.
  EXPECT_EQ(Run({"--user", "alice", aliceFile, "profiles", "list", "--csv"}).Exit, 0);
  // The login itself succeeds, as the run before shows; it is the service that refuses the
  // function, hence exit code 1 and its own text.
  const TResult refused = Run({"--user", "alice", aliceFile, "users", "list"});
  EXPECT_EQ(refused.Exit, 1) << refused;
  EXPECT_THAT(refused.Err, HasSubstr("You must be an administrator to use this function (GetUsers) of the server"));
  Ok({"users", "password", "alice"}, {"VLM_PASSWORD=", "VLM_NEW_PASSWORD=pw2"});
  // The file still holds pw1, so the refusal proves that the password was really changed.
  EXPECT_EQ(Run({"--user", "alice", aliceFile, "profiles", "list"}).Exit, 1);

  Ok({"users", "delete", "alice"});
  Ok({"groups", "delete", "Team"});
  Ok({"security-profiles", "delete", "Ops"});
  EXPECT_THAT(Ok({"users", "list"}), Not(HasSubstr("alice")));
}

// Sends a large profile up and down again, then checks its links with a group from both sides and
// the difference between marking and deleting.
TEST_F(VlmctlTest, ManagedProfilesTravelInParts) {
  // Larger than two parts of a transfer.
  std::string content;
  // Stops at the first line that reaches 2,101,473 bytes, so a remainder is left after two MiB.
  // The numbered lines make a lost, repeated or swapped part visible in the comparison.
  for (int i = 0; content.size() < 2 * 1024 * 1024 + 4321; ++i) content += "line " + std::to_string(i) + "\n";
  WriteWhole(FHome / "weekly.xml", content);
  const ProfileStruct uploaded =
      FromJSON<ProfileStruct>(Ok({"profiles", "upload", "Weekly", (FHome / "weekly.xml").string(), "ProfileVersion=3",
                                  "ProfileDesc=Every week", "--json"}));
  EXPECT_EQ(uploaded.Item.ProfileName, "Weekly");
  EXPECT_EQ(uploaded.Item.ProfileVersion, 3);
  EXPECT_EQ(Ok({"profiles", "guid", "Weekly"}), uploaded.Item.ProfileGUID + "\n");
  // The size comes back from the service, so it shows that the whole content arrived, before any
  // download.
  EXPECT_EQ(Ok({"profiles", "size", "Weekly"}), std::to_string(content.size()) + "\n");

  Ok({"profiles", "download", "Weekly", (FHome / "back.xml").string()});
  // EXPECT_TRUE rather than EXPECT_EQ, so that a difference does not print two texts of over two
  // megabytes.
  EXPECT_TRUE(ReadWhole(FHome / "back.xml") == content);

  Ok({"groups", "add", "Office"});
  Ok({"groups", "add-profile", "Office", "Weekly"});
  EXPECT_EQ(Ok({"profiles", "groups", "Weekly", "--csv"}), "Name\r\nOffice\r\n");
  EXPECT_EQ(Ok({"groups", "profiles", "Office", "--csv"}), "Name\r\nWeekly\r\n");
  Ok({"groups", "remove-profile", "Office", "Weekly"});
  Ok({"profiles", "mark-deleted", "Weekly"});
  // Marking only sets a flag: the profile is still listed, with its version unchanged. It leaves
  // the list after the delete below.
  EXPECT_EQ(Ok({"profiles", "list", "--csv", "--columns", "ProfileName,ProfileVersion,DeleteProfile"}),
            "ProfileName,ProfileVersion,DeleteProfile\r\nWeekly,3,true\r\n");
  Ok({"profiles", "unmark-deleted", "Weekly"});
  Ok({"profiles", "delete", "Weekly"});
  EXPECT_EQ(FromJSON<ProfileArray>(Ok({"profiles", "list", "--json"})).Count(), 0);
}

TEST_F(VlmctlTest, HistoryStatusSessionsAccessListsConfigAgentsAndTheRest) {
  {
    // History records and the agent are sent directly over RPC, as the commands below only read,
    // edit or delete them. The block ends this client before vlmctl runs.
    RpcClient client = FService.Client();
    ASSERT_TRUE(
        FromJSON<LoginResult>(client.Result(fn::Login, {P::Username("admin"), P::Password("")}).Text()).Item.Success);
    // Two spellings of one computer and one other name: a filter for PC-B has to find two records
    // and leave out PC-A.
    for (const char* computer : {"PC-A", "pc-b", "PC-B"}) {
      HistoryStruct run;
      run.Item.LoginUsername = "operator";
      run.Item.ProfileName = "Docs";
      run.Item.ComputerName = computer;
      // The current time puts the records inside the one-day period that the list and delete
      // commands ask for.
      run.Item.ThreadStartTime = NowUTC();
      ASSERT_EQ(client.Result(fn::AddHistory, {P::Details(ToJSON(run))}), rpc::Value(""));
    }
    // A remote agent registers itself.
    ASSERT_TRUE(FromJSON<LoginResult>(client
                                          .Result(fn::Verify, {P::Username("admin"), P::Password(""),
                                                               P::UniqueID("agent-7"), P::Description("Lab")})
                                          .Text())
                    .Item.Success);
  }

  // History: the console's filters; the computer ignores letter case.
  const HistoryArray history = FromJSON<HistoryArray>(Ok({"history", "list", "--amount", "1", "--unit", "days",
                                                          "--login-user", "operator", "--computer", "PC-B", "--json"}));
  // Stops here on a wrong count, since the next line reads both elements.
  ASSERT_EQ(history.Count(), 2);
  EXPECT_TRUE(SameTextASCII(history[0].ComputerName, "pc-b") && SameTextASCII(history[1].ComputerName, "pc-b"));
  EXPECT_EQ(FromJSON<HistoryArray>(Ok({"history", "list", "--profile", "Other", "--json"})).Count(), 0);
  // Three records carry the same user, yet the name comes back once.
  EXPECT_EQ(Ok({"history", "users", "--csv"}), "Name\r\noperator\r\n");
  EXPECT_EQ(Ok({"history", "profiles", "--csv"}), "Name\r\nDocs\r\n");
  EXPECT_THAT(Ok({"history", "list", "--limit", "1", "--csv", "--columns", "ComputerName"}),
              HasSubstr("ComputerName\r\n"));
  // Fleet health: the pairs the history shows, narrowed by state.
  const FleetHealthArray health = FromJSON<FleetHealthArray>(Ok({"health", "--json"}));
  // Stops on an empty list, because the state of the first element is used as the filter below.
  ASSERT_GT(health.Count(), 0);
  EXPECT_TRUE(std::all_of(health.begin(), health.end(), [](auto& h) { return h.ProfileName == "Docs"; }));
  // The expected number is counted from the unfiltered list, so the test does not depend on which
  // state the service gives the records.
  EXPECT_EQ(FromJSON<FleetHealthArray>(Ok({"health", "--state", health[0].State, "--json"})).Count(),
            std::count_if(health.begin(), health.end(), [&](auto& h) { return h.State == health[0].State; }));
  // An unknown state is not an error; it matches nothing and leaves just the heading.
  EXPECT_EQ(Ok({"health", "--state", "no-such-state", "--csv", "--columns", "State"}), "State\r\n");
  // The period counts back from now: records made moments ago are removed, not spared.
  Ok({"history", "delete", "--amount", "1", "--unit", "days"});
  EXPECT_EQ(FromJSON<HistoryArray>(Ok({"history", "list", "--json"})).Count(), 0);

  Ok({"status", "add", "warning", "Disk almost full"});
  // The level is written "warning" in one command and "Warning" in the other, so letter case must
  // not matter.
  const StatusArray status = FromJSON<StatusArray>(Ok({"status", "list", "--min-level", "Warning", "--json"}));
  // Looks for one matching entry among any others, and compares only the end of the message so
  // that text in front of it does no harm.
  EXPECT_TRUE(std::any_of(status.begin(), status.end(), [](auto& s) {
    return s.StatusMessage.ends_with("Disk almost full") && s.StatusLevel == ESL_Warning;
  }));
  Ok({"status", "delete", "--amount", "30", "--unit", "days"});

  EXPECT_THAT(Ok({"sessions", "list", "--csv"}), HasSubstr("SessionID,Username,IPAddress,Roles\r\n"));
  // Compares lengths because each run is a separate login with its own session. For an ID of n
  // characters the plain form has n + 1 with the line break, and the JSON form two more for its
  // quotes.
  EXPECT_EQ(Ok({"sessions", "mine"}).size(), Ok({"sessions", "mine", "--json"}).size() - 2);

  Ok({"ip", "add", "10.1.2.3"});
  // Without --deny an entry is an allowing one, as the address above shows; with it the Allowed
  // column reads false.
  Ok({"hostnames", "add", "pc.blocked.example", "--deny"});
  EXPECT_THAT(Ok({"ip", "list"}), HasSubstr("10.1.2.3   true"));
  EXPECT_EQ(Ok({"hostnames", "list", "--csv"}), "Hostname,Allowed\r\npc.blocked.example,false\r\n");
  EXPECT_EQ(Ok({"ip", "check", "10.1.2.3"}), "true\n");
  // Either answer passes: only the command and the form of its output are checked here.
  EXPECT_THAT(Ok({"hostnames", "check", "pc.blocked.example"}), ::testing::AnyOf("true\n", "false\n"));
  Ok({"ip", "delete", "10.1.2.3"});
  Ok({"hostnames", "delete", "pc.blocked.example"});
  EXPECT_THAT(Ok({"ip", "list", "--csv"}), Not(HasSubstr("10.1.2.3")));

  // The configuration: one field changed, and the JSON form read back from a file.
  Ok({"config", "set", "DeleteOlderThanDays=45"});
  const std::string config = Ok({"config", "get", "--json"});
  EXPECT_EQ(FromJSON<ConfigStruct>(config).Item.DeleteOlderThanDays, 45);
  // The line breaks on both sides make the match cover the whole line, so a longer field name or a
  // value such as 450 would not pass.
  EXPECT_THAT(Ok({"config", "get"}), HasSubstr("\nDeleteOlderThanDays  45\n"));
  WriteWhole(FHome / "config.json", config);
  // A field on the command line is applied on top of the file: 77 comes from the argument, while
  // 45 comes from the file.
  Ok({"config", "set", "--file", (FHome / "config.json").string(), "MaxSessions=77"});
  EXPECT_EQ(Ok({"config", "get", "--csv", "--columns", "MaxSessions,DeleteOlderThanDays"}),
            "MaxSessions,DeleteOlderThanDays\r\n77,45\r\n");

  EXPECT_THAT(Ok({"agents", "list", "--csv", "--columns", "UniqueID,Description"}), HasSubstr("agent-7,Lab\r\n"));
  Ok({"agents", "edit", "agent-7", "Front desk"});
  // Index 0 is enough, as agent-7 is the one agent this test registers. The edit shows up in
  // UserDescription, a field apart from the Description sent at registration.
  EXPECT_EQ(FromJSON<UniqueLYNXArray>(Ok({"agents", "list", "--json"}))[0].UserDescription, "Front desk");
  Ok({"agents", "delete", "agent-7"});

  Ok({"backup"});
  // The start date lies far back, so the calls made above fall in the range; the same date as the
  // end leaves nothing. Entries carry the service's function name, AddIP, not the words of the
  // command.
  const AuditArray audit = FromJSON<AuditArray>(Ok({"audit", "--from", "2000-01-01T00:00:00", "--json"}));
  EXPECT_TRUE(std::any_of(audit.begin(), audit.end(), [](auto& a) { return a.FunctionName == "AddIP"; }));
  EXPECT_EQ(FromJSON<AuditArray>(Ok({"audit", "--to", "2000-01-01T00:00:00", "--json"})).Count(), 0);

  // Version needs no login: no password anywhere.
  EXPECT_EQ(FromJSON<VersionResult>(Ok({"version", "--json"}, {})).Item.Major, VLM_VERSION_MAJOR);

  // The restart answers, then the service comes back.
  Ok({"restart"});
  // The command returns before the service is ready again, so the next one has to wait; without an
  // answer the rest would make no sense.
  ASSERT_TRUE(FService.WaitUntilAnswers(kTestPatience));
  EXPECT_THAT(Ok({"sessions", "list", "--csv"}), HasSubstr("admin"));
}

// Tells apart the two kinds of failure: 2 when the command cannot be sent as given, 1 when the
// service refuses or cannot be reached.
TEST_F(VlmctlTest, ExitCodes) {
  struct TCase {
    std::vector<std::string> Args;
    std::vector<std::string> Environment;
    int Exit;
    // A part of the expected text is enough, so rows can leave out the end of long messages.
    std::string Message;  // on stderr
  };
  const std::vector<TCase> cases = {
      // The command line is wrong: 2, the reason and the short usage.
      {{"users", "frobnicate"}, {"VLM_PASSWORD="}, 2, "users does not know frobnicate: one of list, add, modify"},
      {{"nothing"}, {"VLM_PASSWORD="}, 2, "unknown command nothing"},
      {{"users", "delete"}, {"VLM_PASSWORD="}, 2, "usage: vlmctl users delete NAME"},
      {{"users", "list", "--amount", "3"}, {"VLM_PASSWORD="}, 2, "takes no option --amount"},
      {{"--json", "--csv", "users", "list"}, {"VLM_PASSWORD="}, 2, "--json and --csv exclude each other"},
      {{"--port", "http", "users", "list"}, {"VLM_PASSWORD="}, 2, "--port is a whole number from 1 to 65535"},
      {{"users", "add", "bob", "Shoe=9"}, {"VLM_PASSWORD="}, 2, "no field Shoe (the fields: Username, Description"},
      {{"users", "add", "bob", "ClearPassword=x"}, {"VLM_PASSWORD="}, 2, "the field ClearPassword cannot be set here"},
      {{"users", "list", "--columns", "Shoe"}, {"VLM_PASSWORD="}, 2, "no column Shoe"},
      {{"history", "delete", "--amount", "2"}, {"VLM_PASSWORD="}, 2, "this command needs --unit"},
      {{"users", "list"}, {}, 2, "no password: set VLM_PASSWORD, pass --password-file FILE or run on a terminal"},
      // The service says no: 1 and its text.
      {{"users", "add", "admin"}, {"VLM_PASSWORD="}, 1, "Duplicate username (admin)"},
      {{"users", "list"}, {"VLM_PASSWORD=wrong"}, 1, "Login failed, incorrect username and/or password"},
      {{"--password-file", "/nonexistent/pw", "users", "list"}, {}, 2, "cannot read the password file"},
  };
  for (const TCase& c : cases) {
    const TResult result = Run(c.Args, c.Environment);
    EXPECT_EQ(result.Exit, c.Exit) << result;
    EXPECT_THAT(result.Err, HasSubstr(c.Message)) << result;
    // Compares two truth values, so it checks both directions: the usage must appear with exit
    // code 2 and must not appear with 1.
    EXPECT_EQ(result.Err.find("Usage: vlmctl") != std::string::npos, c.Exit == 2) << result;
    // Errors go to stderr only, so a script reading the output never takes a message for data.
    EXPECT_EQ(result.Out, "");
  }
  // Nothing listens: 1, with the reason.
  const TResult closed = Run({"--port", std::to_string(FreeLoopbackPort()), "version"});
  // The version command needs no login, so what fails here is the connection itself. The port
  // given by the test replaces the one Run puts in front.
  EXPECT_EQ(closed.Exit, 1) << closed;
  EXPECT_THAT(closed.Err, HasSubstr("Connection refused")) << closed;
}

// Goes from no trust, through a wrong and a right fingerprint, to trust stored by the console. The
// order matters: the settings file is written last, or the earlier refusals would not happen.
TEST_F(VlmctlTest, TlsTakesOnlyTheCertificateWithTheFingerprintGiven) {
  const std::string fingerprint = StatusFingerprint(FService);
  // Stops if the status page gave no fingerprint, because the first character is changed next.
  ASSERT_EQ(fingerprint.size(), 95u);
  std::string other = fingerprint;
  // Changes one digit to another valid one, 3F to AF or AF to BF, so the value stays well formed
  // but belongs to a different certificate.
  other[0] = other[0] == 'A' ? 'B' : 'A';

  // Seen for the first time: refused, naming the fingerprint to pass.
  const TResult unknown = Run({"--tls", "sessions", "mine"});
  EXPECT_EQ(unknown.Exit, 1) << unknown;
  EXPECT_THAT(unknown.Err, HasSubstr("--fingerprint " + fingerprint)) << unknown;

  const TResult wrong = Run({"--tls", "--fingerprint", other, "sessions", "mine"});
  EXPECT_EQ(wrong.Exit, 1) << wrong;
  EXPECT_THAT(wrong.Err, HasSubstr("does not have the fingerprint given")) << wrong;

  // Any letter case, with or without colons.
  std::string typed = fingerprint;
  // Turns "3F:1C" into "3f1c": 64 lower-case digits are left of the 95 characters.
  std::erase(typed, ':');
  std::transform(typed.begin(), typed.end(), typed.begin(), [](char c) { return LowerASCII(c); });
  const TResult pinned = Run({"--tls", "--fingerprint", typed, "sessions", "mine"});
  EXPECT_EQ(pinned.Exit, 0) << pinned;
  // Two bytes are no SHA-256 fingerprint, so this is a wrong command line, exit code 2, unlike the
  // well-formed but wrong value above. The next line expects the same for a fingerprint without
  // --tls.
  EXPECT_EQ(Run({"--tls", "--fingerprint", "12:34", "sessions", "mine"}).Exit, 2);
  EXPECT_EQ(Run({"--fingerprint", fingerprint, "sessions", "mine"}).Exit, 2);

  // The pin was not kept; the console's trust for this host and port lets it in, and a
  // pin still decides over it.
  EXPECT_EQ(Run({"--tls", "sessions", "mine"}).Exit, 1);
  // Run passes FHome / "config" as XDG_CONFIG_HOME, so this is the folder in which vlmctl looks
  // for the console's settings.
  std::filesystem::create_directories(FHome / "config" / "VLMConsole");
  // The entry is keyed by host and port. Run names no host, so the address has to be the one
  // vlmctl connects to by default.
  WriteWhole(FHome / "config" / "VLMConsole" / "settings.ini",
             "[TrustedCertificates]\n127.0.0.1:" + std::to_string(FService.Port()) + "=" + fingerprint + "\n");
  const TResult trusted = Run({"--tls", "sessions", "mine"});
  EXPECT_EQ(trusted.Exit, 0) << trusted;
  // The stored entry would accept this certificate, but the fingerprint on the command line
  // decides and does not fall back to it.
  EXPECT_EQ(Run({"--tls", "--fingerprint", other, "sessions", "mine"}).Exit, 1);
}

}  // namespace
}  // namespace vlm::test
