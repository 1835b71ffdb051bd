/*
 * Exercises the settings kept in an INI file through the static functions of TServiceSettings,
 * each test working on its own temporary folder. A test typically writes raw file text and loads
 * it, or saves through the class and then inspects the bytes on disk. The path of the file and the
 * default data folder are process-wide state, so the fixture has to set them before the first
 * access and point the path elsewhere afterwards. Loading replaces numbers out of range by
 * defaults but raises on text of the wrong type, while writing must leave foreign sections,
 * comments and existing lines intact. The last test covers only the choice of the file's location
 * and works on an environment variable.
 */
#include "model/service_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/datetime.h"
#include "model/ini_file.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh folder and redirects the process-wide settings path into it. Since that
// path is shared, tests of this fixture must not run side by side within one process.
class ServiceSettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string and the result
    // is read back from the same buffer.
    std::string tmpl = (fs::temp_directory_path() / "vlm_settings_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    FDir = tmpl;
    // The etc folder is deliberately not created: tests that save without calling WriteFile also
    // prove that a write creates the missing parent folder.
    FFile = FDir / "etc" / "settings.ini";
    SetSettingsFile(FFile);
    TServiceSettings::SetDefaultDataFolder(FDir / "var" / "lib" / "vlmservice");
  }
  void TearDown() override {
    // Moves the path away first, so the process-wide setting no longer names the file of the
    // finished test.
    SetSettingsFile(FDir / "unused.ini");
    fs::remove_all(FDir);
  }

  // Replaces the whole file. The temporary stream is closed at the end of the statement, so the
  // text is on disk before the next load.
  void WriteFile(const std::string& text) {
    fs::create_directories(FFile.parent_path());
    std::ofstream(FFile, std::ios::binary) << text;
  }
  // Returns the raw bytes, or an empty string when the file can't be opened.
  std::string FileText() const {
    std::ifstream in(FFile, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path FDir;
  fs::path FFile;
};

// The values expected when nothing is stored. Times of day use -1 for "not set" because 0 is a
// valid time, midnight; the last run dates use kMinDateTime for "never".
ConfigStructRecord Defaults() {
  ConfigStructRecord c;
  c.MaxThreads = 10;
  c.MaxSessions = -1;
  c.Port = 8100;
  c.DeleteOlderThanDays = 0;
  c.DeleteStartTimeSecs = -1;
  c.DeleteEndTimeSecs = -1;
  c.LastDBPruneTime = kMinDateTime;
  c.DoDBBackup = false;
  c.BackupStartTimeSecs = -1;
  c.BackupEndTimeSecs = -1;
  c.LastDBBackupTime = kMinDateTime;
  return c;
}

TEST_F(ServiceSettingsTest, MissingOrEmptyFileGivesDefaults) {
  EXPECT_EQ(TServiceSettings::LoadSettings(), Defaults());
  EXPECT_FALSE(fs::exists(FFile));  // reading creates nothing
  EXPECT_EQ(TServiceSettings::GetStartupMsg(), "");
  EXPECT_EQ(TServiceSettings::GetIgnoreLYNXVersion(), "");

  WriteFile("");
  EXPECT_EQ(TServiceSettings::LoadSettings(), Defaults());
  WriteFile("[VLMService]\nPort=1234\n[Other]\nMaxThreads=3\n");  // values of other sections do not count
  EXPECT_EQ(TServiceSettings::LoadSettings(), Defaults());
}

// Each case stores one line and looks at one field. Values on the edge of the range, such as
// Port=1 and Port=65535, must survive, while the neighbours 0 and 70000 fall back to 8100.
TEST_F(ServiceSettingsTest, LoadCleansOutOfRangeValues) {
  struct Case {
    std::string line;
    // A pointer to member lets each row name the field it checks, so a single loop serves them
    // all.
    int32_t ConfigStructRecord::*field;
    int32_t expected;
  };
  const Case cases[] = {
      {"Port=70000", &ConfigStructRecord::Port, 8100},
      {"Port=0", &ConfigStructRecord::Port, 8100},
      {"Port=-1", &ConfigStructRecord::Port, 8100},
      {"Port=65535", &ConfigStructRecord::Port, 65535},
      {"Port=1", &ConfigStructRecord::Port, 1},
      {"MaxThreads=0", &ConfigStructRecord::MaxThreads, 10},
      {"MaxThreads=-3", &ConfigStructRecord::MaxThreads, 10},
      {"MaxThreads=25", &ConfigStructRecord::MaxThreads, 25},
      {"MaxSessions=0", &ConfigStructRecord::MaxSessions, -1},
      {"MaxSessions=7", &ConfigStructRecord::MaxSessions, 7},
      {"DeleteOlderThan=-5", &ConfigStructRecord::DeleteOlderThanDays, 0},
      {"DeleteOlderThan=30", &ConfigStructRecord::DeleteOlderThanDays, 30},
      {"DeleteStartTime=-7", &ConfigStructRecord::DeleteStartTimeSecs, -1},
      {"DeleteStartTime=0", &ConfigStructRecord::DeleteStartTimeSecs, 0},
      {"DeleteEndTime=-2", &ConfigStructRecord::DeleteEndTimeSecs, -1},
      {"DeleteEndTime=3600", &ConfigStructRecord::DeleteEndTimeSecs, 3600},
      {"DBBackupStartTime=-9", &ConfigStructRecord::BackupStartTimeSecs, -1},
      {"DBBackupStartTime=7200", &ConfigStructRecord::BackupStartTimeSecs, 7200},
      {"DBBackupEndTime=-9", &ConfigStructRecord::BackupEndTimeSecs, -1},
      {"DBBackupEndTime=+86399", &ConfigStructRecord::BackupEndTimeSecs, 86399},
  };
  for (const auto& c : cases) {
    WriteFile("[VLMServiceV2]\n" + c.line + "\n");
    EXPECT_EQ(TServiceSettings::LoadSettings().*(c.field), c.expected) << c.line;
  }
}

TEST_F(ServiceSettingsTest, SaveThenLoad) {
  ConfigStructRecord c;
  c.MaxThreads = 4;
  c.MaxSessions = 12;
  c.Port = 8443;
  c.DeleteOlderThanDays = 90;
  c.DeleteStartTimeSecs = 3600;
  c.DeleteEndTimeSecs = 7200;
  c.LastDBPruneTime = 45000.5;  // not written
  c.DoDBBackup = true;
  c.BackupStartTimeSecs = 0;
  c.BackupEndTimeSecs = 86399;
  c.LastDBBackupTime = 45000.5;
  EXPECT_TRUE(TServiceSettings::SaveSettings(c));

  // SaveSettings leaves out the two last run dates, so they load as kMinDateTime even though the
  // saved record had real ones.
  ConfigStructRecord expected = c;
  expected.LastDBPruneTime = kMinDateTime;
  expected.LastDBBackupTime = kMinDateTime;
  EXPECT_EQ(TServiceSettings::LoadSettings(), expected);
  // Booleans are stored as 1 or 0, and the key in the file, DeleteOlderThan, differs from the
  // field name DeleteOlderThanDays.
  EXPECT_NE(FileText().find("DoDBBackup=1\n"), std::string::npos);
  EXPECT_NE(FileText().find("DeleteOlderThan=90\n"), std::string::npos);

  // Out-of-range values are written as they are and cleaned on the next load.
  c.Port = 70000;
  c.MaxSessions = 0;
  TServiceSettings::SaveSettings(c);
  EXPECT_NE(FileText().find("Port=70000\n"), std::string::npos);
  EXPECT_EQ(TServiceSettings::LoadSettings().Port, 8100);
  EXPECT_EQ(TServiceSettings::LoadSettings().MaxSessions, -1);
}

// Fractions of a second are cut off, not rounded: 23:59:59.999 loads as 23:59:59, whereas rounding
// would move it to the next day.
TEST_F(ServiceSettingsTest, LastRunTimesAreStoredAsUTCToTheSecond) {
  const TDateTime prune = EncodeDateTime(2024, 3, 5, 14, 7, 30, 500);
  const TDateTime backup = EncodeDateTime(2024, 7, 1, 23, 59, 59, 999);
  TServiceSettings::SetLastDBPrune(prune);
  TServiceSettings::SetLastDBBackup(backup);

  const ConfigStructRecord c = TServiceSettings::LoadSettings();
  // The unit is days, so 1e-9 is under a tenth of a millisecond: enough for floating point error,
  // but far too little to hide the dropped half second.
  EXPECT_NEAR(c.LastDBPruneTime, EncodeDateTime(2024, 3, 5, 14, 7, 30), 1e-9);
  EXPECT_NEAR(c.LastDBBackupTime, EncodeDateTime(2024, 7, 1, 23, 59, 59), 1e-9);
  const std::string text = FileText();
  EXPECT_NE(text.find("LastDBPrune=" + FormatISO8601UTC(prune) + "\n"), std::string::npos);
  EXPECT_EQ(FormatISO8601UTC(prune).size(), std::string_view("2024-03-05T14:07:30Z").size());

  // An empty text is 1899-12-31; a date-time with an offset or fraction is accepted.
  WriteFile("[VLMServiceV2]\nLastDBPrune=\nLastDBBackup=2024-03-05T14:07:30.250+00:00\n");
  const ConfigStructRecord d = TServiceSettings::LoadSettings();
  // The date type counts days from 1899-12-30, so 1899-12-31 is 1.0. A key that is present but
  // empty thus differs from a missing one, which gives kMinDateTime.
  EXPECT_EQ(d.LastDBPruneTime, 1.0);
  // The offset +00:00 marks the text as UTC, so the loaded value is its local equivalent, with the
  // quarter second kept.
  EXPECT_NEAR(d.LastDBBackupTime, UTCToLocal(EncodeDateTime(2024, 3, 5, 14, 7, 30, 250)), 1e-8);
}

// The text must be a complete value of its type: trailing characters as in 12x fail, and so does
// 99999999999, which is numeric but exceeds 32 bits.
TEST_F(ServiceSettingsTest, ValuesOfAnotherTypeRaise) {
  const std::pair<std::string, std::string> cases[] = {
      {"Port=abc", "Port"},
      {"MaxSessions=12x", "MaxSessions"},
      {"Port=99999999999", "Port"},
      {"DoDBBackup=yes", "DoDBBackup"},
      {"LastDBPrune=yesterday", "LastDBPrune"},
  };
  for (const auto& [line, name] : cases) {
    WriteFile("[VLMServiceV2]\n" + line + "\n");
    try {
      TServiceSettings::LoadSettings();
      ADD_FAILURE() << line << " loaded";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      // The message has to name both the quoted key and the file, so that an administrator can
      // find the faulty line.
      EXPECT_NE(what.find("\"" + name + "\""), std::string::npos) << what;
      EXPECT_NE(what.find(FFile.string()), std::string::npos) << what;
    }
  }
  // The last character of TestInt is the letter O, not a zero.
  WriteFile("[VLMServiceV2]\nCertificateFile=x\nTestInt=1O\n");
  EXPECT_THROW(TServiceSettings::ReadInt("TestInt"), std::runtime_error);
  EXPECT_THROW(TServiceSettings::ReadBool("CertificateFile"), std::runtime_error);
}

TEST_F(ServiceSettingsTest, StartupMessage) {
  // The clock is read on both sides of the call, so the stored time must lie between the two
  // readings. The stored text has no fractions, hence the margin of one second, 1/86400 of a day.
  const TDateTime before = Now();
  const std::string stored = TServiceSettings::SetStartupMsg("HTTP port 8100");
  const TDateTime after = Now();
  const std::string suffix = ": HTTP port 8100";
  ASSERT_GT(stored.size(), suffix.size());
  EXPECT_EQ(stored.substr(stored.size() - suffix.size()), suffix);
  // The prefix is the local date-time of the call, to the second.
  const auto when = ParseLocaleDateTime(stored.substr(0, stored.size() - suffix.size()));
  ASSERT_TRUE(when.has_value()) << stored;
  EXPECT_GE(*when, before - 1.0 / 86400);
  EXPECT_LE(*when, after + 1.0 / 86400);
  EXPECT_EQ(TServiceSettings::GetStartupMsg(), stored);

  // A failure text may span lines; it is kept whole.
  const std::string multi = TServiceSettings::SetStartupMsg("Service FAILED to start: bind\r\nAddress in use");
  EXPECT_EQ(TServiceSettings::GetStartupMsg(), multi);

  // An empty message removes the key from the file instead of storing an empty value.
  EXPECT_EQ(TServiceSettings::SetStartupMsg(""), "");
  EXPECT_EQ(TServiceSettings::GetStartupMsg(), "");
  EXPECT_EQ(FileText().find("StartupMsg"), std::string::npos);
}

// The order of choice is a non-empty value in VLMServiceV2, then one in VLMService, then the
// default folder. An empty value counts as missing, and the order of the sections in the file does
// not matter.
TEST_F(ServiceSettingsTest, SettingsPath) {
  struct Case {
    std::string file;
    std::string expected;  // relative to FDir
  };
  // The $ stands for the temporary folder, whose name is known only at run time.
  const Case cases[] = {
      {"", "var/lib/vlmservice/"},
      {"[VLMServiceV2]\nSettingsPath=\n", "var/lib/vlmservice/"},
      {"[VLMService]\nSettingsPath=$/old\n", "old/"},
      {"[VLMServiceV2]\nSettingsPath=\n[VLMService]\nSettingsPath=$/old/\n", "old/"},
      {"[VLMService]\nSettingsPath=$/old\n[VLMServiceV2]\nSettingsPath=$/new/data\n", "new/data/"},
  };
  // Folders left by the previous case are removed first, so the directory check at the end shows
  // that this call created the folder.
  for (const auto& c : cases) {
    fs::remove_all(FDir / "var");
    fs::remove_all(FDir / "old");
    fs::remove_all(FDir / "new");
    std::string text = c.file;
    for (auto pos = text.find('$'); pos != std::string::npos; pos = text.find('$')) text.replace(pos, 1, FDir.string());
    WriteFile(text);
    const std::string path = TServiceSettings::GetSettingsPath();
    // The result ends in exactly one slash, whether or not the stored path had one.
    EXPECT_EQ(path, (FDir / c.expected).string()) << c.file;
    EXPECT_TRUE(fs::is_directory(path)) << path;
  }
}

TEST_F(ServiceSettingsTest, WritesKeepUnknownValuesAndComments) {
  const std::string original =
      "# written by hand\n"
      "[VLMService]\n"
      "SettingsPath=/srv/old\n"
      "\n"
      "[VLMServiceV2]\n"
      "CertificateFile=/etc/vlmservice/cert.pem\n"
      "Port=9000\n"
      "\n"
      "[Extra]\n"
      "x=1\n";
  WriteFile(original);
  ConfigStructRecord c = TServiceSettings::LoadSettings();
  c.MaxSessions = 3;
  TServiceSettings::SaveSettings(c);
  TServiceSettings::SetIgnoreLYNXVersion("3.1.0.7");

  const IniDocument doc = ParseIni(FileText());
  EXPECT_EQ(doc.Get("VLMService", "SettingsPath"), "/srv/old");
  EXPECT_EQ(doc.Get("VLMServiceV2", "CertificateFile"), "/etc/vlmservice/cert.pem");
  EXPECT_EQ(doc.Get("Extra", "x"), "1");
  // A prefix check: the existing lines must keep their order and text, and the newly added keys
  // may only follow the last existing line of their section.
  EXPECT_EQ(FileText().rfind("# written by hand\n[VLMService]\nSettingsPath=/srv/old\n\n[VLMServiceV2]\n"
                             "CertificateFile=/etc/vlmservice/cert.pem\nPort=9000\n",
                             0),
            0u);
  EXPECT_EQ(TServiceSettings::GetIgnoreLYNXVersion(), "3.1.0.7");
}

// A missing value is reported as nullopt, which keeps it apart from a stored zero, false or empty
// text. Keys are found in any letter case.
TEST_F(ServiceSettingsTest, GenericValues) {
  EXPECT_EQ(TServiceSettings::ReadText("UpdateServer"), std::nullopt);
  EXPECT_EQ(TServiceSettings::ReadInt("SessionLifetimeSecs"), std::nullopt);
  EXPECT_FALSE(TServiceSettings::DeleteValue("UpdateServer"));
  EXPECT_FALSE(fs::exists(FFile));  // deleting a missing value writes nothing

  TServiceSettings::WriteText("UpdateServer", "https://updates.example.test/");
  // The generic functions do no range cleaning, so the -2 comes back as written.
  TServiceSettings::WriteInt("SessionLifetimeSecs", -2);
  TServiceSettings::WriteBool("Flag", true);
  EXPECT_EQ(TServiceSettings::ReadText("updateserver"), "https://updates.example.test/");
  EXPECT_EQ(TServiceSettings::ReadInt("SessionLifetimeSecs"), -2);
  EXPECT_EQ(TServiceSettings::ReadBool("Flag"), true);
  TServiceSettings::WriteBool("Flag", false);
  EXPECT_EQ(TServiceSettings::ReadBool("Flag"), false);
  EXPECT_TRUE(TServiceSettings::DeleteValue("UpdateServer"));
  EXPECT_EQ(TServiceSettings::ReadText("UpdateServer"), std::nullopt);
}

// Every write changes one key but has to preserve all others in the same file. If two writers
// started from the same old contents, the later one would drop the other's key; all 100 distinct
// keys must therefore be there at the end.
TEST_F(ServiceSettingsTest, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kWrites = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run.
    threads.emplace_back([t] {
      for (int i = 0; i < kWrites; ++i) {
        TServiceSettings::WriteInt("Writer" + std::to_string(t) + "_" + std::to_string(i), i);
      }
    });
  }
  // All writers must have finished before the file is read.
  for (auto& th : threads) th.join();
  const IniDocument doc = ParseIni(FileText());
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kWrites; ++i) {
      EXPECT_EQ(doc.Get("VLMServiceV2", "Writer" + std::to_string(t) + "_" + std::to_string(i)), std::to_string(i));
    }
  }
}

TEST_F(ServiceSettingsTest, FailedWriteNamesTheFile) {
  WriteFile("[VLMServiceV2]\nPort=9000\n");
  // The parent of this path is a regular file, so neither the folder nor the settings file can be
  // created there.
  const fs::path blocked = FDir / "not-a-folder" / "settings.ini";
  std::ofstream(FDir / "not-a-folder") << "a file";
  SetSettingsFile(blocked);
  try {
    TServiceSettings::SetStartupMsg("Service stopped");
    ADD_FAILURE() << "write succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(blocked.string()), std::string::npos) << e.what();
  }
  // Loading from the blocked path gives the defaults and no error. Port=9000 in the first file
  // plays no part, since the path no longer points to it.
  EXPECT_EQ(TServiceSettings::LoadSettings(), Defaults());
}

// An explicit option wins over the environment variable, which wins over the fixed path; a
// variable that is set but empty counts as not set.
TEST(SettingsFileLocation, OptionThenEnvironmentThenDefault) {
  const char* saved = std::getenv("VLM_SERVICE_SETTINGS");
  // Copied at once, because changing the environment may invalidate the pointer that getenv
  // returned.
  const std::string savedText = saved ? saved : "";
  ::unsetenv("VLM_SERVICE_SETTINGS");
  EXPECT_EQ(ResolveSettingsFile(std::nullopt), "/etc/vlmservice/settings.ini");
  EXPECT_EQ(ResolveSettingsFile(std::string("/opt/a.ini")), "/opt/a.ini");
  ::setenv("VLM_SERVICE_SETTINGS", "", 1);
  EXPECT_EQ(ResolveSettingsFile(std::nullopt), "/etc/vlmservice/settings.ini");
  ::setenv("VLM_SERVICE_SETTINGS", "/run/b.ini", 1);
  EXPECT_EQ(ResolveSettingsFile(std::nullopt), "/run/b.ini");
  EXPECT_EQ(ResolveSettingsFile(std::string("/opt/a.ini")), "/opt/a.ini");
  // Tests the pointer and not the copied text, so a variable that was set to an empty string is
  // restored as empty and not removed.
  if (saved) {
    ::setenv("VLM_SERVICE_SETTINGS", savedText.c_str(), 1);
  } else {
    ::unsetenv("VLM_SERVICE_SETTINGS");
  }
}

}  // namespace
}  // namespace vlm
