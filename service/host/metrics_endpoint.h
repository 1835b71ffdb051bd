// GET /metrics: the service's figures in the Prometheus text format, on the service's
// own port.
//
// The endpoint sits in front of the remote-function endpoint: it answers /metrics itself
// and hands every other request on unchanged. Who may read the figures is a setting:
// callers whose address lies in MetricsAllowFrom (addresses or networks; loopback only
// by default) and, when MetricsTokenFile names a file, who sends its token as
// "Authorization: Bearer <token>" (compared in constant time). Others are refused with
// 403 (address) or 401 (token). Reading the figures opens no session and writes no
// trace line; it is answered on the I/O thread, from atomics and a few looks at /proc
// and at the sizes of the database files.
#pragma once

#include "service/transport/http_server.h"
#include "service/transport/networks.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::host {

// Names of the settings of [VLMServiceV2] read at every start.
inline constexpr std::string_view kMetricsAllowFromSetting = "MetricsAllowFrom";
inline constexpr std::string_view kMetricsTokenFileSetting = "MetricsTokenFile";
inline constexpr std::string_view kDefaultMetricsAllowFrom = "127.0.0.0/8, ::1";

struct TMetricsAccess {
  std::vector<TNetwork> allowFrom;
  std::optional<std::string> token;  // none: no token is asked for

  enum class Verdict { Allowed, Forbidden, Unauthorized };
  Verdict Check(std::string_view aPeer, std::string_view aAuthorization) const;
};

// The access the settings give; throws naming the value (and the file) that cannot be used.
TMetricsAccess MetricsAccessFromSettings();

// What the figures of the moment hold besides the counters of the process.
struct TMetricsSample {
  std::int64_t sessionsOpen = 0;
  std::int64_t connectionsOpen = 0;
  std::filesystem::path dataFolder;  // empty: no database sizes
  // Computer and profile pairs of the fleet health by state name.
  std::vector<std::pair<std::string, std::int64_t>> healthPairs;
  // Several nodes on one database: this node (empty with SQLite), the nodes alive and
  // whether this one runs the maintenance.
  std::string node;
  std::int64_t nodesAlive = 0;
  bool runsMaintenance = false;
};

// The exposition text of the counters of the process, of this sample and of the process
// itself (CPU, memory, descriptors, start time), with the build information.
std::string MetricsText(const TMetricsSample& aSample);

class TMetricsEndpoint final : public IHttpHandler {
 public:
  TMetricsEndpoint(IHttpHandler& aNext, std::function<TMetricsSample()> aSample);

  // Replaces the access rules (at every start); until then only loopback callers, no token.
  void SetAccess(TMetricsAccess aAccess);

  void HandleRequest(THttpRequest&& request, TResponder responder) override;
  THttpResponse Refusal(unsigned aStatus, std::string_view aReason) override { return FNext.Refusal(aStatus, aReason); }

 private:
  std::shared_ptr<const TMetricsAccess> Access() const;

  IHttpHandler& FNext;
  std::function<TMetricsSample()> FSample;
  mutable std::mutex FLock;
  std::shared_ptr<const TMetricsAccess> FAccess;
};

}  // namespace vlm::host
