// The status page "/STATUS": which version runs, how many sessions are in use, how the
// last start went, the listener's connection counters and the fingerprint of the TLS
// certificate (for comparing with what a console shows); with several nodes on one
// database, which node answered, how many are alive and whether it runs the maintenance. It needs no login; the
// protocol layer routes the path to it in any letter case.
#pragma once

#include <cstdint>
#include <string>

namespace vlm {

// What the page shows, collected by the server core.
struct TStatusPageData {
  std::int32_t maxSessions = -1;      // as configured; -1 when no cap is set
  std::int32_t currentSessions = 0;   // sessions with a logged-in user
  std::string startupResult;          // the start-up message of the settings
  std::int64_t sessionsTotal = 0;     // open sessions of the protocol layer
  std::int64_t sessionsLocked = 0;    // taken by a request right now
  std::int64_t sessionsUnlocked = 0;  // free
  std::int64_t connections = 0;
  std::int64_t clientConnections = 0;
  std::int64_t serverConnections = 0;
  std::string tlsFingerprint;  // SHA-256 of the TLS certificate; empty when TLS is off
  // Several nodes on one database: the node that answered (empty with SQLite), the nodes
  // whose heartbeat is younger than nodeAliveSeconds, and whether this one runs the
  // maintenance.
  std::string node;
  std::int64_t nodesAlive = 0;
  std::int64_t nodeAliveSeconds = 0;
  bool runsMaintenance = false;
};

class TWebDataModule {
 public:
  // The HTML of the page.
  std::string Page(const TStatusPageData& aData) const;
};

}  // namespace vlm
