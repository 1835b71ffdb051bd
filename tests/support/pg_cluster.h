// A private PostgreSQL cluster for the tests of one process: initdb and postgres from
// /usr/lib/postgresql/<version>/bin, in a temporary folder, listening on a free loopback
// port only (trust authentication for the user "vlm", no durability: it is thrown away).
// As root (CI) the server runs as the unprivileged user "nobody", which owns the folder.
//
// The cluster starts at the first use and stops at the end of the process; when the
// process dies without that, the server gets SIGQUIT from the kernel (parent-death
// signal) and the next run removes the folders of processes that are gone.
// Each test suite gets a database of its own, each test a schema of its own in it.
//
// The benchmark starts a cluster of its own (Private) with PostgreSQL's durable defaults,
// so that a commit waits for the disk as it does on a real server.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace vlm::test {

class TPgCluster {
 public:
  // The cluster of this process, started at the first call; null when PostgreSQL's
  // programs are missing or the server could not start (UnavailableReason says why).
  static TPgCluster* Shared();
  static const std::string& UnavailableReason();
  // A cluster of the caller's own, stopped when it goes; with aDurable fsync, synchronous
  // commits and full-page writes stay on. Null when it cannot start; aReason says why.
  static std::unique_ptr<TPgCluster> Private(bool aDurable, std::string& aReason);

  // The URI of a new, empty schema (first on the search path, citext in "public") of the
  // database aDatabase, which is created at its first use.
  std::string FreshSchema(std::string_view aDatabase);
  // The URI of database aDatabase (created when missing) as the cluster's superuser.
  std::string DatabaseURI(std::string_view aDatabase);
  int Port() const noexcept { return FPort; }

  ~TPgCluster();

 private:
  TPgCluster() = default;
  // Starts the server; the reason of a failure, empty on success.
  std::string Start();
  void Stop() noexcept;
  // Runs one statement on aDatabase through a connection of its own; raises on failure.
  void Run(std::string_view aDatabase, const std::string& aSQL);

  std::string FBinDir;
  std::string FFolder;
  int FPort = 0;
  int FServerPid = 0;
  bool FDurable = false;
  std::set<std::string> FDatabases;  // created so far
  int FNextSchema = 0;
};

}  // namespace vlm::test
