// An HTTP/1.1 load client for loopback measurements: many keep-alive connections driven
// by epoll from a few threads, each connection following a Flow (what to send next, what
// an answer is worth). It keeps the "VLMSession" cookie per connection, as the backup
// clients do. Every run is bounded in time; draining the answers still in flight after
// the deadline is bounded too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vlm::bench {

struct Request {
  std::string method = "POST";
  std::string target = "/rtc";
  std::string body;
};

// What an answer was worth: a failure, or a number of units of work (calls, rows, bytes).
struct Outcome {
  bool ok = false;
  std::uint64_t units = 0;
  std::string error;  // for a failure: what was wrong
};

// The requests of one connection. Setup requests (a login) run for every connection
// before the clock starts; then Next is asked for one request after another.
class Flow {
 public:
  virtual ~Flow() = default;
  // The next setup request; false when there is none (left).
  virtual bool Setup(Request&) { return false; }
  virtual void SetupAnswer(unsigned /*status*/, std::string_view /*body*/) {}
  // The next measured request; false ends this connection's work.
  virtual bool Next(Request& request) = 0;
  virtual Outcome Answer(unsigned status, std::string_view body) = 0;
  // Connections of one group are counted together (and run on thread group % threads).
  virtual int Group() const { return 0; }
};

struct LoadOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  // Servers of the same service (nodes): connection i goes to ports[i % ports.size()];
  // empty means every connection goes to port.
  std::vector<std::uint16_t> ports;
  int connections = 1;
  int threads = 1;
  std::chrono::milliseconds duration{1000};
  std::uint64_t maxRequests = 0;  // per connection; 0 = until the deadline
  bool keepCookie = true;         // send back the session cookie the server set
  // Bounds that only end a run whose server hangs; a busy machine stays well within them.
  std::chrono::milliseconds setupTimeout{120000};
  std::chrono::milliseconds drainTimeout{120000};
};

struct GroupResult {
  std::uint64_t requests = 0;    // measured answers within the time window
  std::uint64_t units = 0;       // units of the good answers within the window
  std::uint64_t okTotal = 0;     // good answers, the drained ones after the deadline included
  std::uint64_t unitsTotal = 0;  // their units
  std::uint64_t errors = 0;      // bad answers and broken connections
  std::string firstError;
  std::vector<std::uint32_t> latencyMicros;  // of every measured answer, sorted
  double seconds = 0;                        // length of the measured window

  double UnitsPerSecond() const { return seconds > 0 ? static_cast<double>(units) / seconds : 0; }
  // The latency at fraction q (0.5, 0.99) in milliseconds; 0 without answers.
  double PercentileMillis(double q) const;
};

struct LoadResult {
  std::vector<GroupResult> groups;  // indexed by Flow::Group()
  const GroupResult& operator[](int group) const { return groups.at(static_cast<std::size_t>(group)); }
};

// Runs `options.connections` connections, connection i following makeFlow(i). Throws
// std::runtime_error when the server cannot be reached or the setup fails.
LoadResult RunLoad(const LoadOptions& options, const std::function<std::unique_ptr<Flow>(int)>& makeFlow);

// One answer of a blocking exchange.
struct HttpAnswer {
  unsigned status = 0;
  std::string body;
  std::string sessionCookie;  // "" when the answer set none
};

// A blocking keep-alive connection for setting up data and single calls; keeps the
// session cookie.
class HttpConnection {
 public:
  HttpConnection(std::string host, std::uint16_t port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Sends one request and reads its answer; throws std::runtime_error on transport failure.
  HttpAnswer Send(const Request& request);
  void Close();
  const std::string& Cookie() const { return FCookie; }

 private:
  void Connect();
  std::string FHost;
  std::uint16_t FPort;
  int FFd = -1;
  std::string FCookie;
  std::string FBuffer;
};

// Opens `count` connections, makes one request on each (so each is past its first
// exchange), and keeps them open: the server sees idle keep-alive connections.
class IdleConnections {
 public:
  IdleConnections(const std::string& host, std::uint16_t port, int count, const Request& request);
  ~IdleConnections();
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;
  std::size_t Count() const { return FFds.size(); }

 private:
  std::vector<int> FFds;
};

// Raises the open-file limit to its hard limit (children inherit it).
void RaiseFileLimit();

}  // namespace vlm::bench
