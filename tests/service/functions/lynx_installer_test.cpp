// The agent installer: serving it in parts, reading its version, and the update thread
// against a loopback HTTPS server standing in for the maker's update server.
#include "service/functions/lynx_installer.h"
#include "service/functions/pe_version.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/hash.h"
#include "model/service_settings.h"
#include "service/log/debug_log.h"
#include "service/log/service_paths.h"
#include "service/stores/db_backend.h"
#include "service/stores/status_store.h"
#include "service/stores/uniquelynx_store.h"
#include "tests/support/https_test_server.h"
#include "tests/support/pg_cluster.h"
#include "tests/service/functions/pe_image_builder.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;
using test::BuildPEImage;
using test::THttpsTestServer;
using test::TTestCA;

constexpr const char* kVersionPath = "/velmora/velmoralynx-v-check.txt";
constexpr const char* kInstallerPath = "/files/VelmoraLynx_Setup.exe";

// Each test gets its own data folder, settings file, status store and loopback server. A test
// describes an offer with Offer, lets an updater thread or a direct call act on it, and then looks
// at the files in the folder, the server's hit counts and the status log.
class LYNXInstaller : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number and the test name keep test processes that run side by side out of each
    // other's folders.
    FFolder = fs::temp_directory_path() / fmt::format("vlm_lynx_{}_{}", ::getpid(),
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(FFolder);
    fs::create_directories(FFolder);
    // Settings go to the test's own file before the first WriteText, so the values written below
    // stay inside the folder that TearDown deletes.
    SetSettingsFile(FFolder / "settings.ini");
    TServiceSettings::WriteText("SettingsPath", FFolder.string() + "/");
    SetServiceDataFolder(FFolder.string() + "/");
    SetDebugLogFolder(FFolder);
    // The status store has to be open before a test runs, because Logged finds the updater's
    // messages there.
    std::string error;
    DBStatus::DBConnect(error);
    ASSERT_EQ(error, "");

    FCA.WriteCertificate((FFolder / "ca.pem").string());
    FServer = std::make_unique<THttpsTestServer>(FCA.Issue("DNS:localhost,IP:127.0.0.1"));
    TServiceSettings::WriteText(kLYNXUpdateURLSetting, VersionURL());
    TServiceSettings::WriteText(kLYNXUpdateCAFileSetting, (FFolder / "ca.pem").string());
  }
  void TearDown() override {
    // Threads are locals of the test bodies and are gone by now. The folder is deleted last, after
    // the status store and the debug log that live in it have been closed.
    FServer.reset();
    DBStatus::DBDisconnect();
    CloseDebugLog();
    fs::remove_all(FFolder);
  }

  std::string VersionURL() const { return FServer->URL("localhost", kVersionPath); }
  fs::path Installer() const { return FFolder / kLYNXInstallerFileName; }
  fs::path Download() const { return FFolder / kLYNXDownloadFileName; }

  // Publishes a version file and the installer that it points to. An empty aHash is replaced by
  // the true MD5 of aInstaller; a test that wants a mismatch passes the digest of other bytes.
  void Offer(const std::string& aVersion, const std::string& aInstaller, std::string aHash = {}) {
    if (aHash.empty()) aHash = MD5Hex(aInstaller);
    // The leading semicolon line and the CRLF endings make the parser step over a comment and
    // strip the line ends in every test that uses an offer.
    FServer->Set(kVersionPath, {200, fmt::format("; offered installer\r\nVersion={}\r\nURL={}\r\nMD5Hash={}\r\n",
                                                 aVersion, FServer->URL("127.0.0.1", kInstallerPath), aHash)});
    FServer->Set(kInstallerPath, {200, aInstaller});
  }

  static void WriteFile(const fs::path& aPath, const std::string& aBytes) {
    // The temporary stream is destroyed at the end of the statement, so the bytes are flushed and
    // the file is closed before the caller goes on.
    std::ofstream(aPath, std::ios::binary | std::ios::trunc) << aBytes;
  }
  static std::string ReadFile(const fs::path& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Matches any part of a message, so callers can leave out prefixes and variable endings. A
  // message from an earlier step of the same test matches too, so each step should look for
  // wording of its own.
  static bool Logged(std::string_view aText) {
    for (const auto& s : TDBStatus2::Get(10000, 1, ETL_Days, ESL_Debug, ESL_Critical))
      if (s.StatusMessage.find(aText) != std::string::npos) return true;
    return false;
  }

  // A thread that has finished its first pass (the check at start) and sleeps long.
  std::unique_ptr<TLYNXInstDownlThread> StartedThread(TLYNXUpdaterTiming aTiming = {}) {
    // Replaces whatever interval the caller passed and keeps the other timings. Ten minutes is far
    // beyond the 60 second waits, so after the first pass the thread runs only when a test asks it
    // to.
    aTiming.WakeInterval = std::chrono::minutes(10);
    auto thread = std::make_unique<TLYNXInstDownlThread>(std::move(aTiming));
    // EXPECT is needed here because the ASSERT macros return without a value and would not compile
    // in a function that returns a pointer.
    EXPECT_TRUE(thread->WaitForPasses(1, std::chrono::seconds(60)));
    return thread;
  }
  // Asks the thread to download and waits for the pass that does it.
  static void RunDownload(TLYNXInstDownlThread& aThread) {
    // The count is read before the request. Read afterwards, it could already include the download
    // pass, and the wait would then be for a pass ten minutes away.
    const auto before = aThread.Passes();
    aThread.DownloadNewVersionOrIgnore("");
    // A failed ASSERT leaves only this helper; the calling test carries on with its own checks.
    ASSERT_TRUE(aThread.WaitForPasses(before + 1, std::chrono::seconds(60)));
  }

  fs::path FFolder;
  // FCA outlives each server certificate issued from it, and tests use it again to sign a second
  // server.
  TTestCA FCA;
  std::unique_ptr<THttpsTestServer> FServer;
};

// ---- serving the installer ----

TEST_F(LYNXInstaller, ServesTheInstallerInPartsWithTheDigestOnceNothingRemains) {
  std::string bytes(2500000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 31) ^ (i >> 9));
  WriteFile(Installer(), bytes);
  constexpr std::int64_t kPart = 1048576;
  // What is left counts from the end of the data sent: filesize - (part - 1) * size - dataSize.
  // Part 3 gives 2500000 - 2097152 - 402848 = 0, and part 4, which starts past the end, gives
  // 2500000 - 3145728 - 0 = -645728. The digest is present as soon as the result is zero or less.
  struct Expected {
    std::int32_t part;
    std::size_t dataSize;
    std::int64_t remaining;
    bool hash;
  } expected[] = {
      {1, 1048576, 1451424, false}, {2, 1048576, 402848, false}, {3, 402848, 0, true}, {4, 0, -645728, true}};
  std::string joined;
  for (const Expected& e : expected) {
    const rpc::Value reply = TLYNXInstDownlThread::UploadNewLYNXInstaller(e.part, kPart);
    ASSERT_EQ(reply.kind(), rpc::Kind::Record);
    const auto& members = reply.Members();
    // A reply has data, filesize and remaining, and MD5hash as a fourth member only when nothing
    // is left.
    ASSERT_EQ(members.size(), e.hash ? 4u : 3u) << e.part;
    EXPECT_EQ(members[0].first, "data");
    EXPECT_EQ(members[0].second.ByteArray().size(), e.dataSize) << e.part;
    EXPECT_EQ(reply.Member("filesize")->Integer(), 2500000);
    EXPECT_EQ(reply.Member("remaining")->Integer(), e.remaining) << e.part;
    if (e.hash) {
      EXPECT_EQ(reply.Member("MD5hash")->Text(), MD5Hex(bytes));
    }
    // Part 4 adds no bytes, so a caller that asks once too often still ends up with the exact
    // file.
    joined += members[0].second.ByteArray();
  }
  EXPECT_EQ(joined, bytes);
  // One part for the whole file.
  const rpc::Value whole = TLYNXInstDownlThread::UploadNewLYNXInstaller(1, 10000000);
  // A part size larger than the file is cut to the 2500000 bytes there are, and the digest comes
  // from the same single call.
  EXPECT_EQ(whole.Member("data")->ByteArray(), bytes);
  EXPECT_EQ(whole.Member("remaining")->Integer(), 0);
}

TEST_F(LYNXInstaller, AMissingInstallerOrAnImpossiblePartAnswersOnlyEmptyData) {
  // No installer exists yet. The reply has neither filesize nor remaining, which sets it apart
  // from a valid part that happens to be empty.
  const rpc::Value missing = TLYNXInstDownlThread::UploadNewLYNXInstaller(1, 1024);
  ASSERT_EQ(missing.Members().size(), 1u);
  EXPECT_EQ(missing.Member("data")->ByteArray(), "");
  EXPECT_TRUE(Logged(
      fmt::format("TLYNXInstDownlThread.UploadNewLYNXInstaller: Unable to open/read from LYNX installer file [{}]:",
                  Installer().string())));

  WriteFile(Installer(), "0123456789");
  // Part numbers start at 1, and sizes may not be negative. The last case is an overflow: part 3
  // would start at 2 * INT64_MAX, which does not fit in 64 bits, and must be refused rather than
  // wrap to some other offset.
  struct Case {
    std::int32_t part;
    std::int64_t size;
  } bad[] = {{0, 4}, {-1, 4}, {1, -4}, {3, INT64_MAX}};
  for (const Case& c : bad) {
    const rpc::Value reply = TLYNXInstDownlThread::UploadNewLYNXInstaller(c.part, c.size);
    EXPECT_EQ(reply.Members().size(), 1u) << c.part << " " << c.size;
    EXPECT_EQ(reply.Member("data")->ByteArray(), "");
  }
  // Zero bytes a part is harmless: nothing sent, everything remaining.
  const rpc::Value none = TLYNXInstDownlThread::UploadNewLYNXInstaller(7, 0);
  // With a size of zero, part 7 starts at 6 * 0 = 0, so all 10 bytes remain and no digest is sent.
  EXPECT_EQ(none.Member("remaining")->Integer(), 10);
  EXPECT_EQ(none.Member("MD5hash"), nullptr);
}

// ---- version file and check ----

TEST_F(LYNXInstaller, VersionFileValuesAndVersionNumbers) {
  // Covers the parser's tolerance in one text: a line without an equals sign is skipped, names
  // match in any letter case, spaces around names and values are dropped, and the first Version
  // wins over the later 9.
  const auto info = ParseLYNXVersionFile("x\nurl = https://a/b \r\nVERSION=2.1\r\nMD5Hash=AB\r\nVersion=9\n", "addr");
  EXPECT_EQ(info.URL, "https://a/b");
  EXPECT_EQ(info.Version, "2.1");
  EXPECT_EQ(info.MD5Hash, "AB");
  // Parts that are not given count as zero, and a fifth part is dropped.
  EXPECT_EQ(ParseLYNXVersion("2.1"), (VersionRecord{2, 1, 0, 0}));
  EXPECT_EQ(ParseLYNXVersion("1.2.3.4.5"), (VersionRecord{1, 2, 3, 4}));
  // Each part must be a plain number, so letters, empty parts, a trailing dot and a leading space
  // all throw instead of being read as zero.
  for (const char* bad : {"1.x", "1..2", "", "1.2.", " 1"})
    EXPECT_THROW(ParseLYNXVersion(bad), std::runtime_error) << bad;
  struct Case {
    VersionRecord offered, local;
    bool newer;
  } cases[] = {{{1, 0, 0, 0}, {0, 0, 0, 0}, true},   {{1, 0, 0, 0}, {1, 0, 0, 0}, false},
               {{1, 2, 0, 0}, {1, 10, 0, 0}, false}, {{1, 2, 3, 5}, {1, 2, 3, 4}, true},
               {{2, 0, 0, 0}, {1, 9, 9, 9}, true},   {{1, 9, 9, 9}, {2, 0, 0, 0}, false}};
  for (const Case& c : cases) EXPECT_EQ(IsNewerVersion(c.offered, c.local), c.newer) << FormatVersion(c.offered);
}

TEST_F(LYNXInstaller, CheckComparesTheOfferWithTheLocalInstallerAndTheIgnoredVersion) {
  // The message quotes the offer as the version file spells it, such as 1.0.1, but always prints
  // the local version in four parts, or N/A without an installer. Only an ignored version equal to
  // the offer suppresses it.
  struct Case {
    const char* what;
    std::optional<VersionRecord> local;
    const char* offered;
    const char* ignored;
    const char* message;
    const char* newVersion;
  } cases[] = {
      {"no installer", std::nullopt, "1.0.0.0", "",
       "A new version [1.0.0.0] for Velmora Lynx is available. Your current version is [N/A].", "1.0.0.0"},
      {"older installer", VersionRecord{1, 0, 0, 0}, "1.0.1", "",
       "A new version [1.0.1] for Velmora Lynx is available. Your current version is [1.0.0.0].", "1.0.1"},
      {"same version", VersionRecord{1, 0, 0, 0}, "1.0.0.0", "",
       "No update available. Your current version is [1.0.0.0].", ""},
      {"newer installer", VersionRecord{3, 0, 0, 0}, "2.5.0.0", "",
       "No update available. Your current version is [3.0.0.0].", ""},
      {"offer ignored", std::nullopt, "2.0.0.0", "2.0.0.0", "No update available. Your current version is [N/A].", ""},
      {"another version ignored", std::nullopt, "2.0.0.0", "1.0.0.0",
       "A new version [2.0.0.0] for Velmora Lynx is available. Your current version is [N/A].", "2.0.0.0"},
  };
  TLYNXInstDownlThread thread(TLYNXUpdaterTiming{.ClockUTC = [] { return 2.0; }});  // its own check never falls due
  for (const Case& c : cases) {
    // Clears the installer of the previous case, so that a case without a local version really has
    // no file.
    fs::remove(Installer());
    if (c.local)
      WriteFile(Installer(), BuildPEImage({.major = std::uint16_t(c.local->Major),
                                           .minor = std::uint16_t(c.local->Minor),
                                           .release = std::uint16_t(c.local->Release),
                                           .build = std::uint16_t(c.local->Build)}));
    TServiceSettings::SetIgnoreLYNXVersion(c.ignored);
    Offer(c.offered, "installer");
    // Starts from a marker so that the empty results prove the call clears the variable and does
    // not merely leave it alone.
    std::string newVersion = "?";
    EXPECT_EQ(thread.CheckForNewVersion(newVersion), c.message) << c.what;
    EXPECT_EQ(newVersion, c.newVersion) << c.what;
  }
  EXPECT_TRUE(Logged("A new version [1.0.1] for Velmora Lynx is available. Your current version is [1.0.0.0]."));
}

TEST_F(LYNXInstaller, CheckFailuresNameTheirCause) {
  // Each body lacks one value or holds a bad one, and the expected text is the part that names the
  // cause. For 1.beta the message quotes only the part that failed, beta.
  struct Case {
    const char* what;
    unsigned status;
    std::string body;
    std::string message;
  } cases[] = {
      {"no hash", 200, "Version=1.0.0.0\r\nURL=https://x/y\r\n",
       "Missing Hash information in Velmora Lynx download file " + VersionURL()},
      {"no URL", 200, "Version=1.0.0.0\r\nMD5Hash=AB\r\n",
       "Missing URL information in Velmora Lynx download file " + VersionURL()},
      {"no version", 200, "URL=https://x/y\r\nMD5Hash=AB\r\n",
       "Missing Version information in Velmora Lynx download file " + VersionURL()},
      {"not found", 404, "", "Inaccessible version file [HTTP/1.1 404 Not Found]"},
      {"bad version", 200, "Version=1.beta\r\nURL=https://x/y\r\nMD5Hash=AB\r\n", "'beta' is not a valid version part"},
  };
  TLYNXInstDownlThread thread(TLYNXUpdaterTiming{.ClockUTC = [] { return 2.0; }});
  for (const Case& c : cases) {
    FServer->Set(kVersionPath, {c.status, c.body});
    std::string newVersion;
    try {
      thread.CheckForNewVersion(newVersion);
      ADD_FAILURE() << c.what << ": no failure";
    } catch (const std::runtime_error& e) {
      const std::string text = e.what();
      // Searching backwards from position 0 can match only at the start, so this tests the common
      // prefix; the cause may stand anywhere after it.
      EXPECT_EQ(text.rfind("Error while checking for Velmora Lynx update: ", 0), 0u) << text;
      EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ": " << text;
    }
  }
}

// ---- the thread ----

TEST_F(LYNXInstaller, ThreadChecksAtStartThenWeekly) {
  Offer("1.0.0.0", "installer");
  // The clock counts in days. It is atomic because the updater thread reads it while the test sets
  // it, and it is declared before the thread so that it outlives the last read.
  std::atomic<double> now{45000.0};
  TLYNXInstDownlThread thread(
      TLYNXUpdaterTiming{.ClockUTC = [&] { return now.load(); }, .WakeInterval = std::chrono::milliseconds(1)});
  ASSERT_TRUE(thread.WaitForPasses(1, std::chrono::seconds(60)));
  EXPECT_EQ(FServer->Hits(kVersionPath), 1);
  EXPECT_TRUE(Logged("A new version [1.0.0.0] for Velmora Lynx is available. Your current version is [N/A]."));

  now = 45006.99;  // not yet a week
  // Several passes are awaited because the one already under way may have read the old time; later
  // ones certainly see 45006.99 and still send no request.
  ASSERT_TRUE(thread.WaitForPasses(thread.Passes() + 5, std::chrono::seconds(60)));
  EXPECT_EQ(FServer->Hits(kVersionPath), 1);

  now = 45007.0;
  // Exactly seven days after 45000 the check falls due. Two more passes guarantee at least one
  // that began after the clock was moved.
  ASSERT_TRUE(thread.WaitForPasses(thread.Passes() + 2, std::chrono::seconds(60)));
  EXPECT_EQ(FServer->Hits(kVersionPath), 2);

  // A failed check counts as the week's check, and its failure lands in the status log.
  FServer->Set(kVersionPath, {500, ""});
  now = 45014.5;
  // 45014.5 is 7.5 days after the last check. Five passes leave room for repeated attempts, so a
  // hit count of just 3 shows that the failure is not retried at once.
  ASSERT_TRUE(thread.WaitForPasses(thread.Passes() + 5, std::chrono::seconds(60)));
  EXPECT_EQ(FServer->Hits(kVersionPath), 3);
  EXPECT_TRUE(Logged(
      "Error while checking for Velmora Lynx update: Inaccessible version file [HTTP/1.1 500 Internal Server Error]"));
}

TEST_F(LYNXInstaller, UnverifiableUpdateServersAreReported) {
  struct Case {
    const char* what;
    std::string caFile;
    std::string url;
    const char* reason;
  } cases[] = {
      {"untrusted authority", "", VersionURL(), "certificate verify failed ("},
      {"wrong host name", (FFolder / "ca.pem").string(), "", "certificate verify failed (hostname mismatch)"},
  };
  // Signed by the authority the settings trust but issued for another name, so the host name is
  // the only thing wrong when it is reached as localhost.
  THttpsTestServer misnamed(FCA.Issue("DNS:updates.example.org"));
  cases[1].url = misnamed.URL("localhost", kVersionPath);
  TTestCA other("Other CA");
  other.WriteCertificate((FFolder / "other.pem").string());
  // The paths and addresses that depend on the second server and second authority are filled in
  // once those exist.
  cases[0].caFile = (FFolder / "other.pem").string();
  for (const Case& c : cases) {
    TServiceSettings::WriteText(kLYNXUpdateCAFileSetting, c.caFile);
    TServiceSettings::WriteText(kLYNXUpdateURLSetting, c.url);
    // The returned pointer is dropped, so the thread is destroyed at the end of this statement and
    // cannot see the settings of the next case.
    StartedThread();  // its first pass checks
    EXPECT_TRUE(
        Logged(std::string("Error while checking for Velmora Lynx update: Inaccessible version file [") + c.reason))
        << c.what;
  }
  // Verification fails during the TLS handshake, before a request is sent, so neither server
  // counts a hit.
  EXPECT_EQ(FServer->Hits(kVersionPath), 0);
  EXPECT_EQ(misnamed.Hits(kVersionPath), 0);
}

TEST_F(LYNXInstaller, DownloadPutsACheckedInstallerInPlace) {
  const std::string installer = BuildPEImage({.major = 2}) + std::string(100000, 'z');
  Offer("2.0.0.0", installer);
  WriteFile(Installer(), BuildPEImage({.major = 1}));
  // An older ignored version does not match the offer, and a successful download is expected to
  // clear it.
  TServiceSettings::SetIgnoreLYNXVersion("1.5.0.0");
  auto thread = StartedThread();
  RunDownload(*thread);
  EXPECT_EQ(ReadFile(Installer()), installer);
  EXPECT_FALSE(fs::exists(Download()));
  EXPECT_EQ(TServiceSettings::GetIgnoreLYNXVersion(), "");
  EXPECT_TRUE(Logged("Version 2.0.0.0 of Velmora Lynx has been downloaded"));
  EXPECT_EQ(TLYNXInstDownlThread::GetLocalLYNXInstallerVersion(), (VersionRecord{2, 2, 3, 4}));
  std::string newVersion;
  EXPECT_EQ(thread->CheckForNewVersion(newVersion), "No update available. Your current version is [2.2.3.4].");
}

// With a PostgreSQL database every node hands out the database's installer: a file placed
// in the data folder is moved there when the thread starts, and a download replaces it.
TEST_F(LYNXInstaller, OnPostgreSqlTheInstallerIsHandedOutFromTheDatabase) {
  if (test::TPgCluster::Shared() == nullptr) GTEST_SKIP() << "PostgreSQL: " << test::TPgCluster::UnavailableReason();
  TServiceSettings::WriteText(kDatabaseSetting, test::TPgCluster::Shared()->FreshSchema("vlmlynx"));
  std::string error;
  DBUniqueLYNX::DBConnect(error);
  ASSERT_EQ(error, "");
  // Disconnects even when an ASSERT leaves the test early. It is declared before the thread, so
  // the thread is destroyed first and never runs on a closed store.
  struct TDisconnect {
    ~TDisconnect() { DBUniqueLYNX::DBDisconnect(); }
  } disconnect;
  // More than 300000 bytes, so fetching it in parts of 150000 takes at least three calls.
  const std::string placed = BuildPEImage({.major = 1}) + std::string(300000, 'p');
  WriteFile(Installer(), placed);
  const std::string offered = BuildPEImage({.major = 2}) + std::string(100000, 'z');
  Offer("2.0.0.0", offered);

  auto thread = StartedThread();
  EXPECT_FALSE(fs::exists(Installer()));
  EXPECT_TRUE(Logged("was moved into the database"));
  EXPECT_EQ(TLYNXInstDownlThread::GetLocalLYNXInstallerVersion(), (VersionRecord{1, 2, 3, 4}));
  // Fetches parts as a caller would, until remaining drops below 1. Only that last reply carries
  // the digest, so it is read there and nowhere earlier.
  const auto handedOut = [] {
    std::string joined;
    for (std::int32_t part = 1;; ++part) {
      const rpc::Value reply = TLYNXInstDownlThread::UploadNewLYNXInstaller(part, 150000);
      joined += reply.Member("data")->ByteArray();
      if (reply.Member("remaining")->Integer() < 1)
        return std::make_pair(joined, std::string(reply.Member("MD5hash")->Text()));
    }
  };
  EXPECT_EQ(handedOut(), std::make_pair(placed, MD5Hex(placed)));

  RunDownload(*thread);
  EXPECT_TRUE(Logged("Version 2.0.0.0 of Velmora Lynx has been downloaded"));
  // The download ends up in the database alone; neither the installer nor the temporary file stays
  // in the data folder.
  EXPECT_FALSE(fs::exists(Installer()));
  EXPECT_FALSE(fs::exists(Download()));
  EXPECT_EQ(handedOut(), std::make_pair(offered, MD5Hex(offered)));
  EXPECT_EQ(TLYNXInstDownlThread::GetLocalLYNXInstallerVersion(), (VersionRecord{2, 2, 3, 4}));
}

TEST_F(LYNXInstaller, FailedDownloadsKeepTheOldInstaller) {
  const std::string old = BuildPEImage({.major = 1});
  WriteFile(Installer(), old);
  auto thread = StartedThread();

  // A digest that does not match: the download stays aside for a look.
  Offer("2.0.0.0", "tampered installer", MD5Hex("the real installer"));
  RunDownload(*thread);
  EXPECT_EQ(ReadFile(Installer()), old);
  EXPECT_EQ(ReadFile(Download()), "tampered installer");
  EXPECT_TRUE(Logged("DownloadLYNXInstaller: Velmora Lynx installer hash mismatch!"));

  // An installer address that answers 404: the partial download is removed.
  Offer("2.0.0.0", "x");
  // Offer publishes the installer address as well, so the 404 has to be set after it.
  FServer->Set(kInstallerPath, {404, ""});
  RunDownload(*thread);
  EXPECT_EQ(ReadFile(Installer()), old);
  // The mismatched download from the previous step lay under this same name, so it is gone as
  // well.
  EXPECT_FALSE(fs::exists(Download()));
  EXPECT_TRUE(Logged("Inaccessible update file [HTTP/1.1 404 Not Found]"));

  // An installer the rename cannot replace (a folder in its place).
  fs::remove(Installer());
  // A file cannot be renamed over a folder, and the entry inside keeps the folder from being
  // removed as an empty one.
  fs::create_directories(Installer() / "busy");
  Offer("2.0.0.0", "good");
  // Only the delay between rename attempts is shortened, so that running through the retries does
  // not slow the test.
  auto retrying = StartedThread(TLYNXUpdaterTiming{.RenameRetryDelay = std::chrono::milliseconds(1)});
  RunDownload(*retrying);
  EXPECT_TRUE(Logged("DownloadLYNXInstaller: Could not rename Velmora Lynx installer file!"));
  EXPECT_TRUE(fs::is_directory(Installer()));
}

TEST_F(LYNXInstaller, IgnoringAVersionStoresItWithoutDownloading) {
  Offer("2.0.0.0", "installer");
  auto thread = StartedThread();
  // The setting is read right after this call without waiting for a pass, so the version must be
  // stored before the call returns.
  thread->DownloadNewVersionOrIgnore("2.0.0.0");
  EXPECT_EQ(TServiceSettings::GetIgnoreLYNXVersion(), "2.0.0.0");
  std::string newVersion;
  EXPECT_EQ(thread->CheckForNewVersion(newVersion), "No update available. Your current version is [N/A].");
  EXPECT_EQ(FServer->Hits(kInstallerPath), 0);
}

TEST_F(LYNXInstaller, DestroyingTheThreadEndsADownloadInProgress) {
  Offer("2.0.0.0", "installer");
  // Replaces the installer reply set by Offer with one that the server holds back for five
  // minutes.
  FServer->Set(kInstallerPath, {200, "late", std::chrono::minutes(5)});
  auto thread = StartedThread();
  thread->DownloadNewVersionOrIgnore("");
  // The destructor must not wait for the server's five minutes (the test would time out).
  const auto hitsBefore = FServer->Hits(kInstallerPath);
  // Gives the wait an end, so a request that never arrives fails the ASSERT below instead of
  // hanging the test.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (FServer->Hits(kInstallerPath) == hitsBefore && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::yield();
  ASSERT_GT(FServer->Hits(kInstallerPath), hitsBefore);
  // The request has reached the server but has no answer yet, so the thread is destroyed in the
  // middle of the download. Neither a finished nor a partial file may remain.
  thread.reset();
  EXPECT_FALSE(fs::exists(Installer()));
  EXPECT_FALSE(fs::exists(Download()));
}

}  // namespace
}  // namespace vlm
