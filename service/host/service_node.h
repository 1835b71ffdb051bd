// This service as one node of several that share one PostgreSQL database (the setting
// "Database"). Every node has an identifier (the setting "NodeId", else the host name and
// the port, "host:8100") and writes a heartbeat row (table vlm_nodes) every few seconds
// from a thread of its own.
//
// The maintenance (pruning, the daily backup) runs on one node at a time: the node that
// holds a PostgreSQL advisory lock on its own connection, taken by the heartbeat thread
// when it is free. A node that dies loses its connection and so the lock; another takes
// it at its next heartbeat. A node counts as alive while its heartbeat is younger than
// kNodeAliveAge.
//
// With SQLite (one node) there is no node object: the maintenance always runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vlm {

// Name of the setting that names this node.
inline constexpr std::string_view kNodeIdSetting = "NodeId";
inline constexpr std::chrono::seconds kNodeHeartbeatInterval{5};
inline constexpr std::chrono::seconds kNodeAliveAge{30};

// The identifier of this node: the setting, else "<host name>:<port>".
std::string ConfiguredNodeId(int aPort);

class TDBNodes;

class TServiceNode {
 public:
  // Connects (the database of the setting "Database"), writes the first heartbeat and
  // tries the maintenance lock, then starts the heartbeat thread. Raises when the
  // database cannot be reached.
  explicit TServiceNode(std::string aId);
  // Ends the thread and the connection (and with it the lock).
  ~TServiceNode();
  TServiceNode(const TServiceNode&) = delete;
  TServiceNode& operator=(const TServiceNode&) = delete;

  const std::string& Id() const noexcept { return FId; }
  // Whether this node held the maintenance lock at its last heartbeat.
  bool RunsMaintenance() const noexcept { return FRunsMaintenance.load(); }
  // Asks the database whether this node holds the maintenance lock now (before a
  // maintenance task starts); false when it cannot be asked.
  bool ConfirmMaintenance();
  // The nodes alive at the last heartbeat (this one included).
  std::int64_t NodesAlive() const noexcept { return FNodesAlive.load(); }

 private:
  void Beat();
  void Run();

  std::string FId;
  std::unique_ptr<TDBNodes> FStore;
  std::atomic<bool> FRunsMaintenance{false};
  std::atomic<std::int64_t> FNodesAlive{0};
  std::mutex FLock;
  std::condition_variable FWake;
  bool FStopping = false;
  std::thread FThread;  // last: starts once everything it uses is in place
};

}  // namespace vlm
