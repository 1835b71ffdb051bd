// What a local user finds in the data folder of a running service: nothing readable
// (folder 0700, files 0600, also where an earlier run left them wider), and no session
// identifier, password or password hash in the debug log or the status log. And a
// database damaged in the middle, found at start.
#include "tests/service/e2e/hardening_support.h"

#include "common/hash.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vlm::test {
namespace {

namespace fn = wire::fn;
namespace P = wire::param;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// lstat judges a symbolic link itself and not its target. A path that cannot be read gives 07777,
// which the caller takes as a file that has vanished.
unsigned ModeOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Every folder (the data folder included) 0700 and every file 0600; the names of those
// that are not, with their modes.
std::vector<std::string> WiderThanOwner(const fs::path& folder) {
  std::vector<std::string> wider;
  const auto check = [&](const fs::path& path) {
    const unsigned want = fs::is_directory(fs::symlink_status(path)) ? 0700 : 0600;
    // The mode is printed in decimal, so in a failure message 0644 reads as 420 and 0755 as 493.
    if (const unsigned mode = ModeOf(path); mode != want && mode != 07777)  // 07777: gone meanwhile
      wider.push_back(path.lexically_relative(folder).string() + " " + std::to_string(mode));
  };
  check(folder);
  std::error_code ec;
  // A running service may remove files during the walk. With the error code, a failure ends the
  // loop instead of throwing.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    check(it->path());
  return wider;
}

// Binary mode keeps the bytes as they are on disk, which the comparison of the damaged database
// relies on. A file that cannot be opened gives an empty string.
std::string ReadBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The things a running service makes in its data folder: databases, a profile file, a
// database backup folder, the debug log, the TLS files.
void MakeFilesOfEveryKind(ServiceProcess& service, const std::string& profile) {
  // The profile name is a parameter so that a second call creates new files instead of meeting
  // those of the first.
  auto admin = service.Client();
  LoginAs(admin);
  ASSERT_FALSE(UploadWhole(admin, profile, "profile data").isError);
  ASSERT_FALSE(admin.Call(fn::AddHistory, {P::Details(HistoryJSON(profile))}).isError);
  const rpc::Reply backup = admin.Call(fn::Backup);
  ASSERT_FALSE(backup.isError) << backup.error;
}

TEST(SecretsTest, DataFolderAndEveryFileAreTheServiceUsersAloneAlsoWhenLeftWider) {
  VLM_SKIP_ON_POSTGRESQL("the modes checked are those of the SQLite files among the others of the data folder");
  ServiceProcess service(LoopbackOnly());
  MakeFilesOfEveryKind(service, "Report");
  EXPECT_EQ(WiderThanOwner(service.DataFolder()), std::vector<std::string>{}) << "while running";
  ASSERT_EQ(service.Stop(), 0);
  const fs::path data = service.DataFolder();
  for (const char* name :
       {"debug2.txt", "users.db", "sessions2.db", "history.db", "tls-key.pem", "tls-certificate.pem"})
    EXPECT_TRUE(fs::exists(data / name)) << name;

  // As an earlier version left them: every folder 0755, every file 0644.
  std::vector<fs::path> entries{data};
  // The paths are collected before any mode changes, so the walk does not run over folders that
  // are being altered.
  for (const auto& entry : fs::recursive_directory_iterator(data)) entries.push_back(entry.path());
  for (const auto& path : entries) fs::permissions(path, fs::is_directory(path) ? fs::perms(0755) : fs::perms(0644));
  // This file was not made by the service, yet it lies in the data folder and must be narrowed
  // like the others.
  std::ofstream(data / "notes.txt") << "an administrator's notes";
  fs::permissions(data / "notes.txt", fs::perms(0644));
  // The data folder, the six files named above and a backup folder already make eight entries;
  // fewer would mean the walk had missed some.
  ASSERT_GE(entries.size(), 8u);
  bool backupFolder = false;
  for (const auto& path : entries) backupFolder |= path.filename().string().starts_with("Backup");
  EXPECT_TRUE(backupFolder);

  service.Start();
  // The dot is the data folder relative to itself. The same text is expected in the program's
  // output and in the status log.
  const std::string said = "was readable by other users: narrowed to the service's user: . (was 0755)";
  EXPECT_NE(service.Output().find(said), std::string::npos) << service.Output();
  {
    auto admin = service.Client();
    LoginAs(admin);
    // Setting the lowest and highest level both to warning leaves only warnings, so the message
    // must have been logged at that level.
    const std::string status = admin
                                   .Result(fn::GetStatus, {P::TimeOffSet(1), P::TimeType(ETL_Days),
                                                           P::MinLevel(ESL_Warning), P::MaxLevel(ESL_Warning)})
                                   .Text();
    EXPECT_NE(status.find(said), std::string::npos) << status;
    EXPECT_NE(status.find("users.db (was 0644)"), std::string::npos) << status;
  }
  EXPECT_EQ(WiderThanOwner(data), std::vector<std::string>{}) << "after the start";
  // Narrowing at the start covers only what was already there. New files are made now to show that
  // the service also creates them with the narrow modes.
  MakeFilesOfEveryKind(service, "Second");
  EXPECT_EQ(WiderThanOwner(data), std::vector<std::string>{}) << "while running again";
  ASSERT_EQ(service.Stop(), 0);
  EXPECT_EQ(WiderThanOwner(data), std::vector<std::string>{}) << "after the stop";
}

TEST(SecretsTest, LogsHoldNoSessionIdentifierPasswordOrHash) {
  // The three passwords are unusual texts, so a match in a log can hardly be chance, and it shows
  // which of the calls below wrote it.
  const std::string password = "Pw-7f3c9e1a-secret";
  const std::string newPassword = "Pw-0b5d22aa-changed";
  const std::string wrongPassword = "Pw-9d2b41ce-guess";
  ServiceProcess service(LoopbackOnly());
  std::vector<std::string> ids;

  auto admin = service.Client();
  LoginAs(admin);
  ids.push_back(admin.Result(fn::MySessionID).Text());
  UserStruct user;
  user.Item.Username = "carol";
  user.Item.ClearPassword = password;
  user.Item.SecurityProfile = "AllAccess";
  ASSERT_EQ(admin.Result(fn::AddUser, {P::Details(ToJSON(user))}).Text(), "");

  auto carol = service.Client();
  LoginAs(carol, "carol", password);
  ids.push_back(carol.Result(fn::MySessionID).Text());
  EXPECT_FALSE(carol.Call(fn::GetManagedProfiles).isError);
  EXPECT_TRUE(carol.Result(fn::Logout).Boolean());

  auto other = service.Client();
  other.Call(fn::Login, {P::Username("carol"), P::Password(wrongPassword)});  // refused
  // The identifier is taken once before the login and once after it, so both are searched for
  // whether or not the login changes it.
  ids.push_back(other.SessionID());                                           // a session without a login
  other.Call(fn::LoginEx, {P::Username("carol"), P::Password(password)});
  ids.push_back(other.Result(fn::MySessionID).Text());
  // Verify also takes a password, so it is one more way for one to reach a log.
  other.Call(fn::Verify, {P::Username("carol"), P::Password(wrongPassword), P::UniqueID("agent-1")});

  user.Item.ClearPassword = newPassword;
  admin.Call(fn::ModifyUser, {P::Details(ToJSON(user))});
  // The logs are read after the stop, when the service can no longer add to them.
  ASSERT_EQ(service.Stop(), 0);

  // An error text in place of an identifier would make the search below meaningless, so the length
  // is checked first.
  for (const auto& id : ids) ASSERT_EQ(id.size(), 32u) << id;
  const std::string debugLog = service.DebugLog();
  // An empty log would hold no secrets either. This check and the one on the status log prove that
  // the calls were recorded at all.
  ASSERT_NE(debugLog.find("F_LoginExecute"), std::string::npos) << "the log holds the calls";
  std::string statusLog;
  for (const auto& row : QueryStore(service, "status2.db", "SELECT StatusMessage FROM VLMStatus2"))
    statusLog += row + "\n";
  ASSERT_NE(statusLog.find("using username [carol]"), std::string::npos) << statusLog;

  std::vector<std::string> secrets = {password,
                                      newPassword,
                                      wrongPassword,
                                      PasswordHash(password),
                                      PasswordHash(newPassword),
                                      PasswordHash(wrongPassword)};
  // No part of an identifier long enough to narrow a guess down.
  for (const auto& id : ids)
    for (std::size_t at = 0; at + 12 <= id.size(); ++at) secrets.push_back(id.substr(at, 12));
  // An identifier of 32 characters gives 21 pieces of 12, starting at positions 0 to 20. Four
  // identifiers make 84 pieces, and with the passwords and their hashes 90 texts are searched for
  // in each log.
  for (const auto& secret : secrets) {
    EXPECT_EQ(debugLog.find(secret), std::string::npos) << "debug log holds " << secret;
    EXPECT_EQ(statusLog.find(secret), std::string::npos) << "status log holds " << secret;
  }
}

TEST(SecretsTest, DamagedPageInTheMiddleOfUsersDbRefusesTheStartAndLeavesTheFile) {
  VLM_SKIP_ON_POSTGRESQL("the damaged page is one of the SQLite file users.db");
  ServiceProcess service(LoopbackOnly());
  {
    auto admin = service.Client();
    LoginAs(admin);
    // The descriptions alone come to 150 * 400 = 60000 bytes, which spreads the table over enough
    // pages for one in the middle to hold its data.
    for (int i = 0; i < 150; ++i) {
      UserStruct user;
      user.Item.Username = "user" + std::to_string(i);
      user.Item.SecurityProfile = "AllAccess";
      user.Item.Description = std::string(400, 'd');
      ASSERT_EQ(admin.Result(fn::AddUser, {P::Details(ToJSON(user))}).Text(), "");
    }
  }
  ASSERT_EQ(service.Stop(), 0);
  const fs::path file = service.DataFolder() / "users.db";
  std::string bytes = ReadBytes(file);
  // A leftover "-wal" could hold a newer copy of the page damaged below, and SQLite would read
  // that copy instead.
  ASSERT_FALSE(fs::exists(service.DataFolder() / "users.db-wal")) << "the stop wrote everything into the file";
  // SQLite keeps its page size in bytes 16 and 17 of the file, high byte first: 0x10 0x00 is 4096.
  // The casts keep a byte of 0x80 or more from turning negative.
  const std::size_t pageSize = (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
  ASSERT_GE(pageSize, 512u);
  const std::size_t pages = bytes.size() / pageSize;
  ASSERT_GE(pages, 12u);
  // Far from the first page, the damage leaves the file header valid. The file still looks like a
  // database, and only a check of its contents can find the fault.
  const std::size_t page = pages / 2;
  // The pattern overwrites exactly one page and the file keeps its length. The changed bytes stay
  // in this string for the comparison at the end.
  for (std::size_t i = 0; i < pageSize; ++i) bytes[page * pageSize + i] = static_cast<char>(0x5A ^ (i * 13));
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes; }

  service.Launch();
  const auto status = service.WaitForExit(60s);
  // No value means the process was still running after 60 seconds, so it had accepted the damaged
  // file.
  ASSERT_TRUE(status.has_value()) << "the service started on a damaged users.db: " << service.Output();
  EXPECT_NE(*status, 0);
  EXPECT_NE(
      service.Output().find("Unable to create or open users database: database disk image is malformed (11) (11)"),
      std::string::npos)
      << service.Output();
  // A refused start must leave the file byte for byte as it was, neither repaired nor replaced by
  // an empty database.
  EXPECT_EQ(ReadBytes(file), bytes) << "the file was changed";
}

}  // namespace
}  // namespace vlm::test
