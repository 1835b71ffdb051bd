// A full disk under the real service: the session store that cannot take a new session
// (its page limit reached), and the whole data folder on a small filesystem that fills
// up. Callers without a cookie are still answered, administrators still log in, a delete
// of run history makes room again, a backup that writes nothing says so, and a failed
// upload leaves no temporary file.
#include "tests/service/e2e/hardening_support.h"
#include "tests/support/small_disk.h"

#include "model/errors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vlm::test {
namespace {

namespace fn = wire::fn;
namespace P = wire::param;

namespace fs = std::filesystem;

constexpr std::string_view kDiskFullPrefix = "This disk is full on the server: ";
constexpr std::string_view kMirrorOff = "the sessions database cannot be written";

int Occurrences(const std::string& text, std::string_view part) {
  int count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// A caller without a cookie asks for the version: a new session every time.
rpc::Reply VersionWithoutCookie(const ServiceProcess& service) {
  RpcClient anonymous = service.Client();
  return anonymous.Call(fn::Version);
}

void ExpectVersion(const rpc::Reply& reply) {
  ASSERT_FALSE(reply.isError) << reply.error;
  EXPECT_NE(reply.result.Text().find("\"Major\""), std::string::npos) << reply.result.Text();
}

TEST(FullDiskTest, AFullSessionStoreStillOpensSessionsAndLogsItOnce) {
  VLM_SKIP_ON_POSTGRESQL("the page limit is one of the SQLite file sessions2.db");
  // Three pages hold the empty table; the next page it needs is refused.
  ServiceProcess service(
      LoopbackOnly({.settings = {{"TestMaxPageCountFile", "sessions2.db"}, {"TestMaxPageCount", "3"}}}));
  int calls = 0;
  while (service.DebugLog().find(kMirrorOff) == std::string::npos) {
    ASSERT_LT(calls, 3000) << "the session store never filled up";
    for (int i = 0; i < 50; ++i, ++calls) ExpectVersion(VersionWithoutCookie(service));
  }
  // Full: new sessions keep coming, and an administrator logs in and sees them all.
  for (int i = 0; i < 20; ++i, ++calls) ExpectVersion(VersionWithoutCookie(service));
  auto admin = service.Client();
  LoginAs(admin);
  const auto sessions = FromJSON<SessionArray>(admin.Result(fn::GetSessions).Text());
  EXPECT_GE(sessions.Count(), calls + 1);
  EXPECT_EQ(Occurrences(service.DebugLog(), kMirrorOff), 1);
  EXPECT_TRUE(service.Running());
}

TEST(FullDiskTest, OnAFullFilesystemAdministratorsGetInAndMakeRoom) {
  VLM_SKIP_ON_POSTGRESQL("the full filesystem holds the SQLite files; the PostgreSQL server keeps its data elsewhere");
  SmallDisk disk(32 << 20);
  if (!disk.Mounted())
    GTEST_SKIP() << "no small filesystem can be mounted here, the full disk is tested with the "
                    "page limit only: "
                 << disk.Failure();
  ServiceProcess service(LoopbackOnly({.settings = {{"SettingsPath", disk.Path().string() + "/"}}}));
  auto admin = service.Client();
  LoginAs(admin);
  EXPECT_TRUE(fs::exists(disk.Path() / "space.reserve"));
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(admin.Result(fn::AddHistory, {P::Details(HistoryJSON("run-" + std::string(4000, 'r')))}), rpc::Value(""));

  // Whatever room is left goes to a file of somebody else.
  disk.Fill(disk.Path() / "filler");
  rpc::Reply refused;
  for (int i = 0; i < 200 && !refused.isError; ++i)
    refused = admin.Call(fn::AddHistory, {P::Details(HistoryJSON("late-" + std::string(4000, 'l')))});
  ASSERT_TRUE(refused.isError) << "the disk never filled up";
  EXPECT_TRUE(refused.error.starts_with(kDiskFullPrefix)) << refused.error;

  // Callers without a cookie and logins are answered.
  ExpectVersion(VersionWithoutCookie(service));
  auto second = service.Client();
  LoginAs(second);

  // A backup that cannot write its copies answers false; nothing half-written stays.
  EXPECT_EQ(second.Result(fn::Backup), rpc::Value(false));
  for (const auto& entry : fs::recursive_directory_iterator(disk.Path()))
    EXPECT_NE(entry.path().extension(), ".partial") << entry.path();

  // An upload that does not fit answers its failure and leaves no temporary file.
  const rpc::Reply upload = UploadWhole(second, "Big", std::string(1 << 20, 'b'));
  ASSERT_FALSE(upload.isError) << upload.error;
  EXPECT_NE(FromJSON<UploadProfileResult>(upload.result.Text()).Item.Result, "") << upload.result.Text();
  std::vector<std::string> uploads;
  for (const auto& entry : fs::recursive_directory_iterator(disk.Path()))
    if (entry.is_regular_file() &&
        (entry.path().parent_path().filename() == "uploads" || entry.path().parent_path().filename() == "Profiles"))
      uploads.push_back(entry.path().string());
  EXPECT_EQ(uploads, std::vector<std::string>{});

  // The administrator deletes the run history and the service takes runs again.
  const rpc::Reply deleted = second.Call(fn::DeleteHistory, {P::TimeOffSet(100000), P::TimeType(3)});
  EXPECT_FALSE(deleted.isError) << deleted.error;
  EXPECT_EQ(second.Result(fn::AddHistory, {P::Details(HistoryJSON("after"))}), rpc::Value(""));
  EXPECT_TRUE(service.Running());
  service.Stop();
  ExpectDatabasesIntact(disk.Path());
}

}  // namespace
}  // namespace vlm::test
