// The program's command line and its systemd unit.
#include "service/host/service_process.h"

#include "common/files.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace vlm::host {
namespace {

// Covers the steps from command line to installed service: ParseCommandLine turns the arguments
// into one action with its values or throws, UnitFileText builds the systemd unit from the program
// and settings paths, and InstallUnit and UninstallUnit write and remove that text as a file. The
// file tests work in a temporary folder. Action words are accepted in any case, bare or after a
// dash or slash.
TEST(CommandLineTest, SwitchesInEveryFormAndCase) {
  struct Case {
    std::vector<std::string> args;
    ProgramAction action;
  } cases[] = {
      {{}, ProgramAction::Run},
      {{"INSTALL"}, ProgramAction::Install},
      {{"install"}, ProgramAction::Install},
      {{"-Install"}, ProgramAction::Install},
      {{"/INSTALL"}, ProgramAction::Install},
      {{"--install"}, ProgramAction::Install},
      {{"UNINSTALL"}, ProgramAction::Uninstall},
      {{"/uninstall"}, ProgramAction::Uninstall},
      {{"-UnInstall"}, ProgramAction::Uninstall},
      {{"--help"}, ProgramAction::Help},
      {{"--version"}, ProgramAction::Version},
  };
  for (const auto& c : cases) {
    // The first case has no arguments, so args[0] may be read only after the check for empty.
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
    EXPECT_EQ(ParseCommandLine(c.args).action, c.action);
  }
}

TEST(CommandLineTest, SettingsOption) {
  EXPECT_EQ(ParseCommandLine({"--settings", "/a b/s.ini"}).settingsFile, "/a b/s.ini");
  EXPECT_EQ(ParseCommandLine({"--settings=/x.ini", "INSTALL"}).settingsFile, "/x.ini");
  EXPECT_EQ(ParseCommandLine({"INSTALL", "--settings", "/x.ini"}).action, ProgramAction::Install);
  EXPECT_FALSE(ParseCommandLine({}).settingsFile.has_value());
  // RESTORE and MIGRATE take the argument after them as their value, and --settings may stand
  // before or after such a pair.
  const CommandLine restore = ParseCommandLine({"--settings", "/x.ini", "restore", "/data/Backup4"});
  EXPECT_EQ(restore.action, ProgramAction::Restore);
  EXPECT_EQ(restore.restoreFolder, "/data/Backup4");
  const CommandLine migrate = ParseCommandLine({"-Migrate", "postgresql://db/vlm", "--settings", "/x.ini"});
  EXPECT_EQ(migrate.action, ProgramAction::Migrate);
  EXPECT_EQ(migrate.migrateTarget, "postgresql://db/vlm");
  EXPECT_EQ(migrate.settingsFile, "/x.ini");
}

TEST(CommandLineTest, RefusesWhatItDoesNotKnow) {
  // Refused are options and actions without their value, an empty value, unknown words and two
  // actions at once. INSTALLER shows that a word must match in full, not just begin with a known
  // one.
  for (auto args : std::vector<std::vector<std::string>>{{"--settings"},
                                                         {"--settings="},
                                                         {"START"},
                                                         {"-x"},
                                                         {"INSTALL", "UNINSTALL"},
                                                         {"INSTALLER"},
                                                         {"RESTORE"},
                                                         {"INSTALL", "RESTORE", "/b"},
                                                         {"MIGRATE"},
                                                         {"RESTORE", "/b", "MIGRATE", "postgresql://db"}}) {
    SCOPED_TRACE(args.back());
    EXPECT_THROW(ParseCommandLine(args), std::invalid_argument);
  }
}

TEST(UnitFileTest, RunsTheProgramWithItsSettingsAsANotifyService) {
  auto text = UnitFileText("/usr/local/bin/VLMService", "/etc/vlmservice/settings.ini");
  // Each searched text ends with its line break, so a value with anything added after it would not
  // be found.
  EXPECT_NE(text.find("Description=VelmoraPro Management Service V2\n"), std::string::npos);
  EXPECT_NE(text.find("ExecStart=/usr/local/bin/VLMService --settings /etc/vlmservice/settings.ini\n"),
            std::string::npos);
  EXPECT_NE(text.find("Type=notify\n"), std::string::npos);
  EXPECT_NE(text.find("WantedBy=multi-user.target\n"), std::string::npos);
}

TEST(UnitFileTest, QuotesPathsSystemdWouldOtherwiseReadDifferently) {
  // A space makes the quotes necessary. Inside them % and $ are doubled, because systemd would
  // expand them as a specifier and a variable, and the quote and the backslash each get a
  // backslash in front.
  auto text = UnitFileText("/opt/my vlm/VLMService", "/etc/100%$HOME\"x\\.ini");
  EXPECT_NE(text.find(R"(ExecStart="/opt/my vlm/VLMService" --settings "/etc/100%%$$HOME\"x\\.ini")"),
            std::string::npos)
      << text;
  // A line break in a path would start a new directive in the unit, and quoting is no answer to
  // that, so the path is refused.
  EXPECT_THROW(UnitFileText("/opt/a\nExecStartPre=/bin/evil", "/s.ini"), std::invalid_argument);
}

TEST(UnitFileTest, InstallWritesAndUninstallRemovesTheUnit) {
  test::TempDir dir;
  InstallUnit(dir.Path(), "/usr/bin/VLMService", "/etc/vlmservice/settings.ini", false);
  auto unit = dir / "VLMServiceV2.service";
  ASSERT_TRUE(std::filesystem::exists(unit));
  // The installed file must hold exactly what UnitFileText returns for the same two paths.
  EXPECT_EQ(ReadWholeFile(unit), UnitFileText("/usr/bin/VLMService", "/etc/vlmservice/settings.ini"));
  UninstallUnit(dir.Path(), false);
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_NO_THROW(UninstallUnit(dir.Path(), false));  // nothing to remove is no failure
  // InstallUnit does not create the unit folder; a missing one is an error, unlike a missing unit
  // on removal.
  EXPECT_THROW(InstallUnit(dir / "missing", "/usr/bin/VLMService", "/s.ini", false), std::runtime_error);
}

}  // namespace
}  // namespace vlm::host
