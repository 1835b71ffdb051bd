// The PostgreSQL cluster that the tests of one CTest run share (tests/support/pg_cluster.h):
// the tests attach to it, keep apart from each other on it, and it goes at the end of the
// run, also when the run was killed.
#include "tests/support/pg_cluster.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "tests/support/patience.h"
#include "tests/support/temp_dir.h"

namespace vlm::test {
namespace {

namespace fs = std::filesystem;

// Runs aCommand through the shell; its exit status.
int Shell(const std::string& aCommand) { return std::system(aCommand.c_str()); }

// Waits for process aPid (not a child of this one) to end; false when it still runs after
// the test's patience.
bool WaitForEnd(int aPid) {
  const int descriptor = static_cast<int>(::syscall(SYS_pidfd_open, aPid, 0));
  if (descriptor < 0) return errno == ESRCH;
  pollfd fd{descriptor, POLLIN, 0};
  int ready = 0;
  while ((ready = ::poll(&fd, 1, static_cast<int>(kTestPatienceMs))) < 0 && errno == EINTR) {}
  ::close(descriptor);
  return ready == 1;
}

// Whether process aPid runs (a process that ended but is not reaped yet does not).
bool Runs(int aPid) {
  std::ifstream in("/proc/" + std::to_string(aPid) + "/stat");
  std::string pid, command, state;
  return in >> pid >> command >> state && state != "Z";
}

bool Answers(int aPort) {
  return PQping(fmt::format("host=127.0.0.1 port={} user=vlm dbname=postgres", aPort).c_str()) == PQPING_OK;
}

// How many databases named aName the cluster at aPort has; -1 when it cannot tell.
int DatabasesNamed(int aPort, const std::string& aName) {
  PGconn* conn = PQconnectdb(fmt::format("host=127.0.0.1 port={} user=vlm dbname=postgres", aPort).c_str());
  int count = -1;
  if (PQstatus(conn) == CONNECTION_OK) {
    const char* values[] = {aName.c_str()};
    PGresult* result = PQexecParams(conn, "SELECT count(*) FROM pg_database WHERE datname = $1", 1, nullptr, values,
                                    nullptr, nullptr, 0);
    if (PQresultStatus(result) == PGRES_TUPLES_OK) count = std::atoi(PQgetvalue(result, 0, 0));
    PQclear(result);
  }
  PQfinish(conn);
  return count;
}

// Runs aSQL on the database at aURI; the error message, empty on success.
std::string Exec(const std::string& aURI, const std::string& aSQL) {
  PGconn* conn = PQconnectdb(aURI.c_str());
  std::string failure = PQstatus(conn) == CONNECTION_OK ? "" : PQerrorMessage(conn);
  if (failure.empty()) {
    PGresult* result = PQexec(conn, aSQL.c_str());
    if (PQresultStatus(result) != PGRES_COMMAND_OK && PQresultStatus(result) != PGRES_TUPLES_OK)
      failure = PQresultErrorMessage(result);
    PQclear(result);
  }
  PQfinish(conn);
  return failure;
}

TEST(PgClusterTest, UnderCTestEveryProcessUsesTheClusterOfTheRun) {
  const char* file = std::getenv(kPgClusterFileVariable);
  if (file == nullptr || *file == '\0') GTEST_SKIP() << "not run by CTest";
  const auto place = TPgClusterPlace::Load(file);
  if (!place) GTEST_SKIP() << "the run has no cluster (no PostgreSQL): " << file;
  TPgCluster* cluster = TPgCluster::Shared();
  ASSERT_NE(cluster, nullptr) << TPgCluster::UnavailableReason();
  EXPECT_EQ(cluster->Port(), place->port);
  EXPECT_EQ(cluster->Place().keeperPid, place->keeperPid);
  EXPECT_NE(place->keeperPid, ::getpid());
}

TEST(PgClusterTest, AProcessOnTheSharedClusterHasDatabasesOfItsOwnAndDropsThemAtItsEnd) {
  TPgCluster* shared = TPgCluster::Shared();
  if (shared == nullptr) GTEST_SKIP() << "PostgreSQL: " << TPgCluster::UnavailableReason();
  TempDir dir;
  const std::string file = (dir.Path() / "cluster").string();
  shared->Place().Save(file);

  auto attached = TPgCluster::Attach(file);
  ASSERT_NE(attached, nullptr);
  const std::string name = fmt::format("vlmpgcluster_p{}", ::getpid());
  const std::string first = attached->FreshSchema("vlmpgcluster");
  EXPECT_NE(first.find("/" + name + "?"), std::string::npos) << first;
  EXPECT_EQ(Exec(first, "CREATE TABLE Kept (Name citext)"), "");
  const std::string second = attached->FreshSchema("vlmpgcluster");
  EXPECT_NE(second, first);
  EXPECT_EQ(Exec(second, "CREATE TABLE Kept (Name citext)"), "") << "the schemas are apart";

  attached.reset();
  EXPECT_EQ(DatabasesNamed(shared->Port(), name), 0);
  EXPECT_TRUE(Answers(shared->Port())) << "the shared server keeps running";

  // A process gone with the same id left its database: the next one takes it over.
  const auto uri = [&](const std::string& aDatabase) {
    return fmt::format("postgresql://vlm@127.0.0.1:{}/{}", shared->Port(), aDatabase);
  };
  const std::string leftover = uri(name);
  ASSERT_EQ(Exec(uri("postgres"), "CREATE DATABASE " + name), "");
  ASSERT_EQ(Exec(leftover, "CREATE SCHEMA t1; CREATE TABLE t1.Kept (Name text)"), "");
  auto successor = TPgCluster::Attach(file);
  ASSERT_NE(successor, nullptr);
  EXPECT_EQ(Exec(successor->FreshSchema("vlmpgcluster"), "CREATE TABLE Kept (Name citext)"), "");
  successor.reset();
  EXPECT_EQ(DatabasesNamed(shared->Port(), name), 0);
}

TEST(PgClusterTest, TheClusterOfARunGoesWhenItsRunStopsItAndWhenTheRunEnds) {
  if (TPgCluster::Shared() == nullptr) GTEST_SKIP() << "PostgreSQL: " << TPgCluster::UnavailableReason();
  TempDir dir;
  const std::string file = (dir.Path() / "cluster").string();
  const std::string tool = VLM_PG_CLUSTER_TOOL;

  // Stopped by the cleanup.
  // exec: the test is the run that the cluster outlives.
  ASSERT_EQ(Shell(fmt::format("exec '{}' start '{}'", tool, file)), 0);
  auto place = TPgClusterPlace::Load(file);
  ASSERT_TRUE(place.has_value());
  EXPECT_TRUE(Answers(place->port));
  EXPECT_TRUE(fs::exists(place->folder));
  // The cleanup of another run (here the shell) leaves the cluster of a run that goes on.
  ASSERT_EQ(Shell(fmt::format("'{}' stop '{}'; true", tool, file)), 0);
  EXPECT_TRUE(Answers(place->port));
  EXPECT_TRUE(fs::exists(file));
  ASSERT_EQ(Shell(fmt::format("exec '{}' stop '{}'", tool, file)), 0);
  EXPECT_FALSE(Runs(place->keeperPid));
  EXPECT_FALSE(Runs(place->serverPid));
  EXPECT_FALSE(fs::exists(place->folder));
  EXPECT_FALSE(fs::exists(file));

  // The run (here the shell that started it) ends without the cleanup.
  ASSERT_EQ(Shell(fmt::format("'{}' start '{}'; true", tool, file)), 0);
  place = TPgClusterPlace::Load(file);
  ASSERT_TRUE(place.has_value());
  EXPECT_TRUE(WaitForEnd(place->keeperPid));
  EXPECT_FALSE(Runs(place->serverPid));
  EXPECT_FALSE(fs::exists(place->folder));
  // The next start or stop takes the file away.
  ASSERT_EQ(Shell(fmt::format("'{}' stop '{}'", tool, file)), 0);
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace vlm::test
