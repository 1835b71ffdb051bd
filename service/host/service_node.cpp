#include "service/host/service_node.h"

#include <unistd.h>

#include <stdexcept>

#include <fmt/format.h>

#include "model/service_settings.h"
#include "service/log/debug_log.h"
#include "service/stores/db_base.h"
#include "service/stores/status_store.h"

namespace vlm {

namespace {

// The advisory lock of the maintenance: this number and the hash of the schema, so that
// the nodes of one schema share it and services in other schemas of the database have
// their own.
constexpr long long kMaintenanceLock = 0x564c4d4d;  // "VLMM"

constexpr const char* kCreateNodes =
    "CREATE TABLE IF NOT EXISTS vlm_nodes (Node TEXT PRIMARY KEY NOT NULL, LastBeat TIMESTAMPTZ NOT NULL, "
    "Maintenance BIGINT NOT NULL DEFAULT 0)";
constexpr const char* kBeat =
    "INSERT INTO vlm_nodes (Node, LastBeat, Maintenance) VALUES (?, clock_timestamp(), ?) ON CONFLICT (Node) DO "
    "UPDATE SET LastBeat = excluded.LastBeat, Maintenance = excluded.Maintenance";
constexpr const char* kTryLock = "SELECT pg_try_advisory_lock(CAST(? AS INTEGER), hashtext(current_schema()))";
// A lock of two 32-bit keys shows them as classid and objid (unsigned), objsubid 2.
constexpr const char* kHoldsLock =
    "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted AND pid = pg_backend_pid() AND "
    "objsubid = 2 AND classid::bigint = ? AND objid::bigint = (hashtext(current_schema())::bigint & 4294967295)";
constexpr const char* kAlive =
    "SELECT count(*) FROM vlm_nodes WHERE LastBeat > clock_timestamp() - make_interval(secs => ?)";

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

}  // namespace

std::string ConfiguredNodeId(int aPort) {
  if (auto id = TServiceSettings::ReadText(kNodeIdSetting); id && !id->empty()) return *id;
  return fmt::format("{}:{}", HostName(), aPort);
}

// The node's own connection: the heartbeat rows and the maintenance lock.
class TDBNodes : public TDBBase {
 public:
  TDBNodes() : TDBBase("nodes", EDBDurability::Volatile) { AllowPostgreSQL(); }

  std::string Connect(bool aCreateTables) override {
    std::string error = TDBBase::Connect(aCreateTables);
    if (!error.empty()) return error;
    if (!IsPostgreSQL()) return "The nodes of a service need a PostgreSQL database";
    try {
      UpgradePostgreSqlSchema({[&] { Execute(kCreateNodes, {}, false); }});
    } catch (const std::exception& e) {
      return e.what();
    }
    return {};
  }

  bool TryLock() { return QueryInt64(kTryLock, {TDBValue(kMaintenanceLock)}) != 0; }
  bool HoldsLock() { return QueryInt64(kHoldsLock, {TDBValue(kMaintenanceLock)}) != 0; }
};

TServiceNode::TServiceNode(std::string aId) : FId(std::move(aId)), FStore(std::make_unique<TDBNodes>()) {
  if (auto error = FStore->Connect(true); !error.empty())
    throw std::runtime_error(fmt::format("Node {}: {}", FId, error));
  Beat();
  FThread = std::thread([this] { Run(); });
}

TServiceNode::~TServiceNode() {
  {
    std::lock_guard lock(FLock);
    FStopping = true;
  }
  FWake.notify_all();
  FThread.join();
}

bool TServiceNode::ConfirmMaintenance() {
  try {
    return FStore->HoldsLock();
  } catch (const std::exception& e) {
    WriteDebugPair(ESL_Warning, "TServiceNode.ConfirmMaintenance", e.what());
    return false;
  }
}

void TServiceNode::Beat() {
  try {
    // A connection made again has lost the lock: asked every time, not remembered.
    bool holds = FStore->HoldsLock() || FStore->TryLock();
    FStore->Execute(kBeat, {FId, TDBValue(static_cast<long long>(holds ? 1 : 0))});
    FNodesAlive = FStore->QueryInt64(kAlive, {TDBValue(static_cast<long long>(kNodeAliveAge.count()))});
    if (holds != FRunsMaintenance.exchange(holds))
      LogServerStatus(ESL_Info, holds ? fmt::format("Node {} runs the maintenance", FId)
                                      : fmt::format("Node {} no longer runs the maintenance", FId));
  } catch (const std::exception& e) {
    // The database is away: this node cannot know that it still holds the lock.
    if (FRunsMaintenance.exchange(false))
      LogServerStatus(ESL_Warning, fmt::format("Node {} no longer runs the maintenance: {}", FId, e.what()));
    WriteDebugPair(ESL_Warning, "TServiceNode.Beat", e.what());
  }
}

void TServiceNode::Run() {
  std::unique_lock lock(FLock);
  while (!FWake.wait_for(lock, kNodeHeartbeatInterval, [&] { return FStopping; })) {
    lock.unlock();
    Beat();
    lock.lock();
  }
}

}  // namespace vlm
