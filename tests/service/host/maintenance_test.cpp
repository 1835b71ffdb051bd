// The maintenance scheduler: its daily window rules with an injected clock, its tasks run
// on real stores and a real settings file, and the timer thread's stop and failure
// behaviour.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/datetime.h"
#include "model/service_settings.h"
#include "model/wrappers.h"
#include "service/host/maintenance.h"
#include "service/stores/audit_store.h"
#include "service/stores/database_backup.h"
#include "service/stores/history_store.h"
#include "service/stores/status_store.h"
#include "tests/service/stores/store_fixture.h"

namespace vlm {
namespace {

namespace fs = std::filesystem;

// Drives TMaintenance by hand: a test sets a time variable that the injected clock reads, calls a
// tick handler with FIdle as the sender, and then looks at the stores, at Settings() and at the
// settings file. The fixture connects the stores before a scheduler is made, because the ticks
// work on them. ShouldRun is checked alone from a table, and the last tests run real TThreadTimer
// objects whose destruction has to end the thread. The one-hour interval keeps timers from ticking
// during a test.
constexpr std::uint32_t kNeverTicks = 3600000;  // the tests drive the ticks themselves

TDateTime At(int aDay, int aHour, int aMinute, int aSecond = 0) {
  return EncodeDateTime(2024, 5, aDay, aHour, aMinute, aSecond);
}

// Both ends of the window belong to it, and a last run blocks a new one only if it is not before
// today's start: 02:05 blocks 02:30, while 01:00 does not block 02:01. A start after the end never
// matches: with 82800 to 3600, 23:30 is 84600 and past the end, and 00:30 is 1800 and before the
// start.
TEST(MaintenanceWindow, RunsOnceInsideItsDailyWindow) {
  constexpr int S = 7200, E = 10800;  // 02:00 to 03:00
  constexpr TDateTime kNever = kMinDateTime;
  struct Case {
    const char* what;
    TDateTime now;
    int start, end;
    TDateTime lastRun;
    bool runs;
  } cases[] = {
      {"at the window start", At(10, 2, 0), S, E, kNever, true},
      {"at the window end", At(10, 3, 0), S, E, kNever, true},
      {"a second before the start", At(10, 1, 59, 59), S, E, kNever, false},
      {"a second after the end", At(10, 3, 0, 1), S, E, kNever, false},
      {"already run in today's window", At(10, 2, 30), S, E, At(10, 2, 5), false},
      {"run at the very start of the window", At(10, 2, 59), S, E, At(10, 2, 0), false},
      {"run yesterday", At(11, 2, 1), S, E, At(10, 2, 1), true},
      {"run today before the window", At(10, 2, 1), S, E, At(10, 1, 0), true},
      {"window across midnight, late evening", At(10, 23, 30), 82800, 3600, kNever, false},
      {"window across midnight, after midnight", At(11, 0, 30), 82800, 3600, kNever, false},
      {"a window of one second", At(10, 2, 0), S, S, kNever, true},
  };
  for (const Case& c : cases) EXPECT_EQ(TMaintenance::ShouldRun(c.now, c.start, c.end, c.lastRun), c.runs) << c.what;
}

// A data folder and settings file of their own, with the status and history stores
// connected in it.
class MaintenanceTest : public test::TStoreTest {
 protected:
  void SetUp() override {
    TStoreTest::SetUp();
    SetSettingsFile(FFolder / "settings.ini");
    std::string error;
    // DBConnect reports a failure through the text, so an empty one means success. ASSERT ends the
    // set-up at the first store that fails.
    DBStatus::DBConnect(error);
    ASSERT_EQ(error, "");
    DBHistory::DBConnect(error);
    ASSERT_EQ(error, "");
    DBAudit::DBConnect(error);
    ASSERT_EQ(error, "");
  }
  void TearDown() override {
    DBAudit::DBDisconnect();
    DBHistory::DBDisconnect();
    DBStatus::DBDisconnect();
    TStoreTest::TearDown();
  }

  // The pruning configuration: 30 days, 02:00 to 03:00, never run.
  static ConfigStructRecord PruneConfig() {
    // Times of day are seconds since midnight and -1 means none, so the backup stays off until a
    // test sets its times. kMinDateTime lies before every window start and so counts as never run.
    ConfigStructRecord c;
    c.DeleteOlderThanDays = 30;
    c.DeleteStartTimeSecs = 7200;
    c.DeleteEndTimeSecs = 10800;
    c.LastDBPruneTime = kMinDateTime;
    c.BackupStartTimeSecs = -1;
    c.BackupEndTimeSecs = -1;
    c.LastDBBackupTime = kMinDateTime;
    return c;
  }

  // One status message, one run and one audit entry, all aDaysAgo days old.
  void AddOldEntries(int aDaysAgo) {
    // The dates come from the real clock, not the injected one. The tests put the scheduler in May
    // 2024 and still expect entries of 40 days ago to go, so pruning must measure age by the real
    // clock too.
    DBAudit::Instance()->Add({NowUTC() - aDaysAgo, "admin", "::1", "AddUser", "bob", "success"});
    // A second connection writes the row straight into the file, so this also works while DBStatus
    // is disconnected, as in the failed-run test. StatusDate holds a Julian day number.
    test::TOtherConnection db(File("status2.db"));
    db.Exec("INSERT INTO VLMStatus2 (StatusDate, StatusMessage, StatusLevel) VALUES (" +
            std::to_string(DateTimeToJulian(NowUTC() - aDaysAgo)) + ", 'old', 1)");
    HistoryStruct run;
    run.Item.LoginUsername = "alice";
    run.Item.ProfileName = "Documents";
    run.Item.ThreadStartTime = NowUTC() - aDaysAgo;
    // AddHistory returns an error text, empty on success. A failing ASSERT leaves only this
    // helper, not the test that called it.
    ASSERT_EQ(TDBHistory2::AddHistory(run), "");
  }
  long long StatusRows(const std::string& aMessage) {
    test::TOtherConnection db(File("status2.db"));
    return db.Scalar("SELECT COUNT(*) FROM VLMStatus2 WHERE StatusMessage='" + aMessage + "'");
  }
  long long HistoryRows() {
    test::TOtherConnection db(File("history.db"));
    return db.Scalar("SELECT COUNT(*) FROM VLMHistory");
  }
  // TDateTime counts days, so the range ends a day ahead and takes in entries written just now.
  long long AuditRows() { return DBAudit::Instance()->Get(kMinDateTime, NowUTC() + 1, "", 0).Count(); }

  // The sender handed to the ticks the tests call themselves.
  TThreadTimer FIdle{kNeverTicks, nullptr};

  // The clock keeps a reference, so a new value of aNow counts from the next tick on. The variable
  // must outlive the scheduler, which is why tests declare it first.
  TMaintenanceClock ClockAt(TDateTime& aNow) {
    TMaintenanceClock clock;
    clock.Now = [&aNow] { return aNow; };
    clock.Interval = kNeverTicks;
    return clock;
  }
};

TEST_F(MaintenanceTest, PrunesOncePerDayInsideTheWindow) {
  TDateTime now = At(10, 2, 0, 30);
  TMaintenance maintenance(PruneConfig(), ClockAt(now));
  AddOldEntries(40);
  AddOldEntries(5);

  // With a limit of 30 days, the entries of 40 days ago go and those of 5 days ago stay, in all
  // three stores.
  maintenance.PruneDBTimerTimer(FIdle);
  EXPECT_EQ(StatusRows("old"), 1) << "the message of 5 days ago stays";
  EXPECT_EQ(HistoryRows(), 1);
  EXPECT_EQ(AuditRows(), 1) << "the audit trail is kept as long as the history";
  EXPECT_EQ(maintenance.Settings().LastDBPruneTime, now);
  // The tolerance is one second, written as a fraction of a day.
  EXPECT_NEAR(TServiceSettings::LoadSettings().LastDBPruneTime, now, 1.0 / 86400) << "stored for the next start";

  // Later ticks of the same window leave new old entries alone.
  AddOldEntries(40);
  // 03:00:00 still lies inside the window, so at each of these times only the recorded run holds
  // the pruning back. The two rows left are the 5-day-old one and the new 40-day-old one.
  for (TDateTime later : {At(10, 2, 1), At(10, 2, 59, 59), At(10, 3, 0)}) {
    now = later;
    maintenance.PruneDBTimerTimer(FIdle);
  }
  EXPECT_EQ(StatusRows("old"), 2);
  EXPECT_EQ(HistoryRows(), 2);

  // The next day's first tick inside the window prunes again.
  now = At(11, 1, 59);
  // A new day alone is not enough: at 01:59 the window is still closed, so both rows stay.
  maintenance.PruneDBTimerTimer(FIdle);
  EXPECT_EQ(HistoryRows(), 2);
  now = At(11, 2, 0, 10);
  maintenance.PruneDBTimerTimer(FIdle);
  EXPECT_EQ(StatusRows("old"), 1);
  EXPECT_EQ(HistoryRows(), 1);
  EXPECT_EQ(maintenance.Settings().LastDBPruneTime, now);
}

TEST_F(MaintenanceTest, ARunRecordedBeforeARestartIsNotRepeated) {
  // The service starts at 02:30; the settings say today's pruning ran at 02:05.
  TServiceSettings::SaveSettings(PruneConfig());
  // Set after SaveSettings, whose record still says never run, so that 02:05 is what LoadSettings
  // returns.
  TServiceSettings::SetLastDBPrune(At(10, 2, 5));
  const ConfigStructRecord loaded = TServiceSettings::LoadSettings();
  TDateTime now = At(10, 2, 30);
  TMaintenance maintenance(loaded, ClockAt(now));
  AddOldEntries(40);
  maintenance.PruneDBTimerTimer(FIdle);
  EXPECT_EQ(StatusRows("old"), 1);
  EXPECT_EQ(HistoryRows(), 1);
}

TEST_F(MaintenanceTest, SwitchedOffTasksNeverRun) {
  struct Case {
    const char* what;
    // Each change starts from a fresh PruneConfig, which would prune at 02:30 if left as it is.
    void (*change)(ConfigStructRecord&);
  } cases[] = {
      {"no age", [](ConfigStructRecord& c) { c.DeleteOlderThanDays = 0; }},
      {"no start", [](ConfigStructRecord& c) { c.DeleteStartTimeSecs = -1; }},
      {"no end", [](ConfigStructRecord& c) { c.DeleteEndTimeSecs = -1; }},
      {"backup on without times", [](ConfigStructRecord& c) { c.DeleteOlderThanDays = 0, c.DoDBBackup = true; }},
      {"backup times without backup",
       [](ConfigStructRecord& c) {
         // 0 to 86399 covers the whole day, so only the missing DoDBBackup keeps the backup from
         // running.
         c.DeleteOlderThanDays = 0, c.BackupStartTimeSecs = 0, c.BackupEndTimeSecs = 86399;
       }},
  };
  // One set of old entries serves all the cases, since none of them may remove it; the count after
  // the loop covers them together.
  AddOldEntries(40);
  for (const Case& c : cases) {
    ConfigStructRecord config = PruneConfig();
    c.change(config);
    TDateTime now = At(10, 2, 30);
    TMaintenance maintenance(config, ClockAt(now));
    maintenance.PruneDBTimerTimer(FIdle);
    maintenance.BackupDBTimerTimer(FIdle);
    EXPECT_EQ(maintenance.Settings().LastDBPruneTime, kMinDateTime) << c.what;
    EXPECT_EQ(maintenance.Settings().LastDBBackupTime, kMinDateTime) << c.what;
  }
  EXPECT_EQ(HistoryRows(), 1);
  // rfind with position 0 gives 0 only for a name that begins with "Backup", so a backup folder
  // left by any case is found here.
  for (const auto& entry : fs::directory_iterator(FFolder))
    EXPECT_NE(entry.path().filename().string().rfind("Backup", 0), 0u) << entry.path();
}

TEST_F(MaintenanceTest, BacksUpIntoTheWeekdayFolderOncePerWindow) {
  ConfigStructRecord config = PruneConfig();
  config.DeleteOlderThanDays = 0;
  config.DoDBBackup = true;
  config.BackupStartTimeSecs = 3600;
  config.BackupEndTimeSecs = 7200;
  TDateTime now = At(10, 1, 15);  // a Friday
  TMaintenance maintenance(config, ClockAt(now));

  maintenance.BackupDBTimerTimer(FIdle);
  const fs::path folder = FFolder / TDatabaseBackup::WeekdayFolderName(now);
  // Friday is day 6 when Sunday counts as 1. The folder name depends on the weekday alone, so it
  // comes round again a week later.
  EXPECT_EQ(folder.filename(), "Backup6");
  EXPECT_TRUE(fs::exists(folder / "status2.db"));
  EXPECT_TRUE(fs::exists(folder / "history.db"));
  EXPECT_EQ(maintenance.Settings().LastDBBackupTime, now);
  EXPECT_NEAR(TServiceSettings::LoadSettings().LastDBBackupTime, now, 1.0 / 86400);

  // With the folder gone, a second backup at 01:45 would show by creating it again.
  fs::remove_all(folder);
  now = At(10, 1, 45);
  maintenance.BackupDBTimerTimer(FIdle);
  EXPECT_FALSE(fs::exists(folder)) << "one backup per window";
}

// Another node runs the maintenance: this node's ticks leave everything alone until the
// lock comes to it; then the window's run is done here.
TEST_F(MaintenanceTest, ANodeWithoutTheMaintenanceLockSkipsItsTicks) {
  ConfigStructRecord config = PruneConfig();
  config.DoDBBackup = true;
  config.BackupStartTimeSecs = 7200;
  config.BackupEndTimeSecs = 10800;
  TDateTime now = At(10, 2, 0, 30);
  bool holdsLock = false;
  // The lock is asked for through this callback at the ticks, not once at construction, so
  // changing holdsLock later takes effect.
  TMaintenance maintenance(config, ClockAt(now), [&] { return holdsLock; });
  AddOldEntries(40);

  maintenance.PruneDBTimerTimer(FIdle);
  maintenance.BackupDBTimerTimer(FIdle);
  EXPECT_EQ(StatusRows("old"), 1);
  // A skipped tick must not be recorded as a run. Otherwise the ticks below, at the same clock
  // time, would find the window already used.
  EXPECT_EQ(maintenance.Settings().LastDBPruneTime, config.LastDBPruneTime);
  EXPECT_FALSE(fs::exists(FFolder / TDatabaseBackup::WeekdayFolderName(now)));

  holdsLock = true;
  maintenance.PruneDBTimerTimer(FIdle);
  maintenance.BackupDBTimerTimer(FIdle);
  EXPECT_EQ(StatusRows("old"), 0);
  EXPECT_EQ(maintenance.Settings().LastDBPruneTime, now);
  EXPECT_TRUE(fs::exists(FFolder / TDatabaseBackup::WeekdayFolderName(now)));
}

TEST_F(MaintenanceTest, AFailedRunIsLoggedAndNotRepeatedInItsWindow) {
  // Status pruning comes before history pruning, so its failure leaves the history row in place.
  DBStatus::DBDisconnect();  // the status pruning fails, and with it the run
  TDateTime now = At(10, 2, 10);
  TMaintenance maintenance(PruneConfig(), ClockAt(now));
  AddOldEntries(40);
  EXPECT_NO_THROW(maintenance.PruneDBTimerTimer(FIdle));
  EXPECT_EQ(DebugLogCount("TMaintenance.PruneDBTimerTimer: "), 1);
  EXPECT_EQ(HistoryRows(), 1) << "a failed status pruning skips the history pruning";
  // The time is recorded even though the run failed; this is what stops a retry at every later
  // tick of the window.
  EXPECT_EQ(maintenance.Settings().LastDBPruneTime, now);

  std::string error;
  // With the store back a retry would succeed, so the history row that is still there proves that
  // none was made.
  DBStatus::DBConnect(error);
  now = At(10, 2, 20);
  maintenance.PruneDBTimerTimer(FIdle);
  EXPECT_EQ(HistoryRows(), 1);
}

TEST(ThreadTimer, KeepsTickingAfterAHandlerFailure) {
  std::atomic<int> ticks{0};
  std::promise<void> third;
  {
    // The first two ticks throw, so the wait below ends only if the timer thread survives both.
    // The inner scope destroys the timer before the count is read and before the promise goes
    // away.
    TThreadTimer timer(1, [&](TThreadTimer&) {
      const int n = ++ticks;
      if (n < 3) throw std::runtime_error("tick failed");
      if (n == 3) third.set_value();
    });
    third.get_future().wait();
  }
  EXPECT_GE(ticks.load(), 3);
}

TEST(ThreadTimer, StoppingWaitsForTheRunningHandler) {
  std::promise<void> started;
  std::atomic<bool> finished{false};
  auto timer = std::make_unique<TThreadTimer>(1, [&](TThreadTimer& self) {
    // A second set_value would throw, so a further tick must not reach it.
    if (finished) return;
    started.set_value();
    // Finishes only after the stop has begun, so the stop must wait for it.
    while (!self.Terminated()) std::this_thread::yield();
    finished = true;
  });
  // Makes sure the handler is running before the stop begins.
  started.get_future().wait();
  // The stop has to set Terminated before it waits for the thread; in the other order the handler
  // would loop for ever and this call would never return.
  timer.reset();
  EXPECT_TRUE(finished);
}

TEST(ThreadTimer, StopsPromptlyBetweenTicks) {
  std::atomic<int> ticks{0};
  // The count of 0 also shows that the first tick comes after an interval, not at once.
  TThreadTimer* timer = new TThreadTimer(kNeverTicks, [&](TThreadTimer&) { ++ticks; });
  delete timer;  // returns without waiting out the hour
  EXPECT_EQ(ticks.load(), 0);
}

}  // namespace
}  // namespace vlm
