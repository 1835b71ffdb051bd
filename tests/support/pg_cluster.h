// A private PostgreSQL cluster for the tests: initdb and postgres from
// /usr/lib/postgresql/<version>/bin, in a temporary folder, listening on a free loopback
// port only (trust authentication for the user "vlm", no durability: it is thrown away).
// As root (CI) the server runs as the unprivileged user "nobody", which owns the folder.
//
// Under CTest one cluster serves the whole run: the fixture's setup (`vlm_pg_cluster start
// <file>`, tests/support/pg_cluster_main.cpp) starts it and writes where it is into a file
// named by VLM_PG_CLUSTER_FILE, the fixture's cleanup stops it. A process attaches to it
// when the variable names a cluster that answers, and otherwise (a test program run by
// hand) starts a cluster of its own at the first use and stops it at the end; when the
// process dies without that, the server gets SIGQUIT from the kernel (parent-death
// signal) and the next run removes the folders of processes that are gone.
// Each test suite gets a database of its own, each test a schema of its own in it; on the
// shared cluster the databases carry the process id, so that processes running at the
// same time never meet, and a process drops its databases when it ends.
//
// The benchmark starts a cluster of its own (Private) with PostgreSQL's durable defaults,
// so that a commit waits for the disk as it does on a real server.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vlm::test {

// The variable that names the file of the run's shared cluster.
inline constexpr const char* kPgClusterFileVariable = "VLM_PG_CLUSTER_FILE";

// Where a running cluster is: what the file of the shared cluster holds.
struct TPgClusterPlace {
  int port = 0;
  std::string folder;
  std::string binDir;
  int serverPid = 0;
  int keeperPid = 0;  // the process that owns the server and the folder
  int runPid = 0;     // the run (CTest) it serves, when it serves one

  // Null when the file is missing or lacks a port, folder or process.
  static std::optional<TPgClusterPlace> Load(const std::string& aFile);
  // Replaces aFile at once, so that a reader never sees half of it.
  void Save(const std::string& aFile) const;
};

class TPgCluster {
 public:
  // The cluster of this process, attached or started at the first call; null when
  // PostgreSQL's programs are missing or the server could not start (UnavailableReason
  // says why).
  static TPgCluster* Shared();
  static const std::string& UnavailableReason();
  // A cluster of the caller's own, stopped when it goes; with aDurable fsync, synchronous
  // commits and full-page writes stay on. Null when it cannot start; aReason says why.
  static std::unique_ptr<TPgCluster> Private(bool aDurable, std::string& aReason);

  // The cluster named by file aFile when it answers (see Shared); null otherwise.
  static std::unique_ptr<TPgCluster> Attach(const std::string& aFile);

  // The URI of a new, empty schema (first on the search path, citext in "public") of the
  // database aDatabase, which is created at its first use.
  std::string FreshSchema(std::string_view aDatabase);
  // The URI of database aDatabase (created when missing) as the cluster's superuser; on
  // the shared cluster the database's name carries the process id.
  std::string DatabaseURI(std::string_view aDatabase);
  int Port() const noexcept { return FPort; }
  TPgClusterPlace Place() const;

  ~TPgCluster();

 private:
  TPgCluster() = default;
  // Starts the server; the reason of a failure, empty on success.
  std::string Start();
  // Readies the started server for the tests; the reason of a failure, empty on success.
  std::string Prepare();
  void Stop() noexcept;
  // The name of database aDatabase on the server, created at its first use.
  std::string Database(std::string_view aDatabase);
  std::string URI(const std::string& aName) const;
  // Runs aSQL on aDatabase through a connection of its own; raises on failure, unless
  // the failure's SQLSTATE is aTolerated.
  void Run(std::string_view aDatabase, const std::string& aSQL, std::string_view aTolerated = {});

  std::string FBinDir;
  std::string FFolder;
  int FPort = 0;
  int FServerPid = 0;
  int FKeeperPid = 0;  // attached: the owner of the server; started here: this process
  bool FDurable = false;
  bool FAttached = false;
  int FMadeBy = 0;  // the process that made this object (a forked child leaves the cluster alone)
  std::map<std::string, std::string, std::less<>> FDatabases;  // created so far: asked name -> real name
  int FNextSchema = 0;
};

}  // namespace vlm::test
