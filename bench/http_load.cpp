#include "bench/http_load.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace vlm::bench {

namespace {

using Clock = std::chrono::steady_clock;

// The equals sign is part of the name, so the value starts right behind a match. AppendRequest
// spells the same name out, and the two must agree.
constexpr std::string_view kCookieName = "VLMSession=";
// Room added to the input buffer for one recv. Worker::Read also takes a shorter result as a sign
// that the socket is empty for now.
constexpr std::size_t kReadSize = 256 * 1024;

// The head of an answer once it is complete in the buffer.
struct Head {
  // Offset from the start of the buffer. bodyStart + contentLength is the length of the whole
  // answer, which callers wait for and then erase.
  std::size_t bodyStart = 0;
  std::size_t contentLength = 0;
  unsigned status = 0;
  std::string cookie;
};

// Only text is folded to lower case, so prefix has to be given in lower case already.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// nullopt while the head is incomplete; throws on an answer this client cannot frame.
std::optional<Head> ParseHead(std::string_view data) {
  const std::size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    // The limit applies only while the blank line has not been found, and stops a stream that
    // never ends its head from growing the buffer for ever.
    if (data.size() > 65536) throw std::runtime_error("answer head too long");
    return std::nullopt;
  }
  Head head;
  head.bodyStart = end + 4;
  // Twelve characters reach just past the status code: in "HTTP/1.1 200" the digits stand at 9 to
  // 11.
  if (data.size() < 12 || !data.starts_with("HTTP/1.")) throw std::runtime_error("not an HTTP answer");
  head.status = static_cast<unsigned>(std::atoi(std::string(data.substr(9, 3)).c_str()));
  bool haveLength = false;
  // Starts behind the status line. With no header lines pos becomes end + 2 and the loop is
  // skipped; otherwise the last header's line break is the first half of the blank-line mark, so
  // the search for lineEnd finds one.
  std::size_t pos = data.find("\r\n") + 2;
  while (pos < end) {
    std::size_t lineEnd = data.find("\r\n", pos);
    std::string_view line = data.substr(pos, lineEnd - pos);
    if (StartsWithNoCase(line, "content-length:")) {
      // 15 is the length of "content-length:"; strtoull skips the blank that usually follows it.
      head.contentLength = static_cast<std::size_t>(std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10));
      haveLength = true;
    } else if (StartsWithNoCase(line, "set-cookie:")) {
      const std::size_t at = line.find(kCookieName);
      if (at != std::string_view::npos) {
        std::string_view value = line.substr(at + kCookieName.size());
        // "VLMSession=abc; Path=/" gives "abc". Without a semicolon find returns npos and the rest
        // of the line is taken.
        head.cookie = std::string(value.substr(0, value.find(';')));
      }
    } else if (StartsWithNoCase(line, "transfer-encoding:")) {
      throw std::runtime_error("chunked answers are not supported");
    }
    pos = lineEnd + 2;
  }
  // The connection stays open after an answer, so the length is the only way to tell where the
  // body ends. This holds for every status, also one that has no body.
  if (!haveLength) throw std::runtime_error("answer without Content-Length");
  return head;
}

// Appends to out without clearing it; a caller that reuses a buffer has to empty it first.
void AppendRequest(std::string& out, const Request& request, std::string_view host, std::string_view cookie) {
  out += request.method;
  out += ' ';
  out += request.target;
  out += " HTTP/1.1\r\nHost: ";
  out += host;
  out += "\r\n";
  // A POST with an empty body still announces Content-Length: 0, so that the server does not have
  // to guess whether a body follows.
  if (!request.body.empty() || request.method == "POST") {
    out += "Content-Type: application/json\r\nContent-Length: ";
    out += std::to_string(request.body.size());
    out += "\r\n";
  }
  if (!cookie.empty()) {
    out += "Cookie: VLMSession=";
    out += cookie;
    out += "\r\n";
  }
  out += "\r\n";
  out += request.body;
}

// Returns a connected, blocking socket that the caller must close, or throws; it never returns a
// negative descriptor. The host has to be a dotted IPv4 address, as no name is looked up.
int ConnectTo(const std::string& host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
    throw std::runtime_error("not an IPv4 address: " + host);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(fmt::format("socket: {}", std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Kept before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    throw std::runtime_error(fmt::format("cannot connect to {}:{}: {}", host, port, std::strerror(error)));
  }
  // Without this the kernel may hold back a small segment until earlier data is acknowledged, and
  // that wait would show up as latency.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One connection of the epoll loop.
struct Conn {
  std::unique_ptr<Flow> flow;
  // Closed by RunLoad, not by the connection or its worker.
  int fd = -1;
  std::string cookie;
  std::string out;
  // Bytes of out that the socket has taken; the rest waits for the next Flush.
  std::size_t written = 0;
  // Bytes received but not yet used up; an incomplete answer stays here between two calls of Read.
  std::string in;
  // Set by SendNext and cleared by Read or Fail. The timed loop runs as long as any connection of
  // the worker has it set.
  bool inFlight = false;
  bool setup = true;
  // Final: no more requests go out on this connection, and its events are ignored.
  bool done = false;
  // Whether EPOLLOUT is registered at the moment, so that Flush calls epoll_ctl only on a change.
  bool wantWrite = false;
  // Timed requests only, compared with maxRequests; setup requests are not counted.
  std::uint64_t sent = 0;
  Clock::time_point sentAt;
};

class Worker {
 public:
  Worker(const LoadOptions& options, std::vector<Conn*> conns, std::size_t groups)
      : FOptions(options), FConns(std::move(conns)), FResults(groups), FReadBuffer(kReadSize) {
    FEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (FEpoll < 0) throw std::runtime_error("epoll_create1 failed");
  }
  ~Worker() { ::close(FEpoll); }

  // Phase 1: every connection's setup requests, one after the other, no deadline
  // beyond the setup timeout.
  void RunSetup() {
    for (Conn* c : FConns) {
      Request request;
      while (c->flow->Setup(request)) {
        std::string bytes;
        AppendRequest(bytes, request, FOptions.host, FOptions.keepCookie ? c->cookie : std::string());
        // The timeout starts anew for each request, so a setup of three requests may take up to
        // three times as long.
        auto [status, body] = Exchange(*c, bytes, Clock::now() + FOptions.setupTimeout);
        c->flow->SetupAnswer(status, body);
        // Clears what the last round filled in, so that the flow starts from an empty request.
        request = Request{};
      }
      c->setup = false;
    }
  }

  // Phase 2: measured requests until the deadline, then the answers in flight.
  void RunTimed(Clock::time_point start, Clock::time_point deadline) {
    FStart = start;
    FDeadline = deadline;
    for (Conn* c : FConns) {
      // Only now, because Exchange relies on a blocking socket during setup.
      SetNonBlocking(c->fd);
      epoll_event event{};
      event.events = EPOLLIN;
      // The kernel hands this pointer back with each event, so a Conn must not move while the
      // worker runs.
      event.data.ptr = c;
      ::epoll_ctl(FEpoll, EPOLL_CTL_ADD, c->fd, &event);
      // The first request goes out whatever the time: a thread that a busy machine lets
      // run only after the deadline still shows one answer a connection (as drained).
      SendNext(*c, true);
    }
    // The drain counts from the deadline, or from the first requests when they went out later.
    const Clock::time_point drainEnd = std::max(deadline, Clock::now()) + FOptions.drainTimeout;
    std::vector<epoll_event> events(256);
    while (Active() > 0) {
      const auto now = Clock::now();
      if (now >= drainEnd) break;
      // Sleeps towards the deadline first and towards the end of the drain after it. The cast cuts
      // off fractions, so 1 ms is added: with 0.4 ms left the wait is 1 ms instead of a busy 0. No
      // wait is longer than 100 ms.
      const auto wait =
          std::chrono::duration_cast<std::chrono::milliseconds>((now < deadline ? deadline : drainEnd) - now);
      const int n = ::epoll_wait(FEpoll, events.data(), static_cast<int>(events.size()),
                                 static_cast<int>(std::min<std::int64_t>(wait.count() + 1, 100)));
      // A failed wait, such as one interrupted by a signal, returns -1; the loop is skipped and
      // the times are checked again.
      for (int i = 0; i < n; ++i) {
        Conn& c = *static_cast<Conn*>(events[i].data.ptr);
        // SendNext ends a connection without taking it out of epoll, so events can still arrive
        // for it.
        if (c.done) continue;
        if (events[i].events & EPOLLOUT) Flush(c);
        if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) Read(c);
      }
    }
    for (Conn* c : FConns)
      if (c->inFlight) Fail(*c, "no answer before the end of the drain time");
  }

  std::vector<GroupResult>& Results() { return FResults; }

 private:
  std::size_t Active() const {
    std::size_t n = 0;
    for (const Conn* c : FConns) n += c->inFlight ? 1 : 0;
    return n;
  }

  // The group must stay below the count RunLoad worked out from the flows; at() throws otherwise.
  GroupResult& ResultOf(const Conn& c) { return FResults.at(static_cast<std::size_t>(c.flow->Group())); }

  // A blocking request and answer on a blocking socket (setup phase).
  std::pair<unsigned, std::string> Exchange(Conn& c, const std::string& bytes, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(c.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error(fmt::format("setup send failed: {}", std::strerror(errno)));
      done += static_cast<std::size_t>(n);
    }
    c.in.clear();
    std::optional<Head> head;
    for (;;) {
      if (!head) head = ParseHead(c.in);
      if (head && c.in.size() >= head->bodyStart + head->contentLength) break;
      pollfd p{c.fd, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) throw std::runtime_error("setup answer timed out");
      const ssize_t n = ::recv(c.fd, FReadBuffer.data(), FReadBuffer.size(), 0);
      if (n <= 0) throw std::runtime_error("connection closed during setup");
      c.in.append(FReadBuffer.data(), static_cast<std::size_t>(n));
    }
    if (!head->cookie.empty()) c.cookie = head->cookie;
    std::string body = c.in.substr(head->bodyStart, head->contentLength);
    c.in.erase(0, head->bodyStart + head->contentLength);
    return {head->status, std::move(body)};
  }

  void SendNext(Conn& c, bool first = false) {
    // first lifts only the deadline; the request limit holds for the first request too.
    if ((!first && Clock::now() >= FDeadline) || (FOptions.maxRequests > 0 && c.sent >= FOptions.maxRequests)) {
      c.done = true;
      return;
    }
    FRequest = Request{};
    if (!c.flow->Next(FRequest)) {
      c.done = true;
      return;
    }
    c.out.clear();
    c.written = 0;
    AppendRequest(c.out, FRequest, FOptions.host, FOptions.keepCookie ? c.cookie : std::string());
    // Set before Flush, because a failing send goes through Fail, which clears it again.
    c.inFlight = true;
    ++c.sent;
    // Taken before the send, so the latency includes the time the request needs to leave.
    c.sentAt = Clock::now();
    Flush(c);
  }

  void Flush(Conn& c) {
    while (c.written < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.written, c.out.size() - c.written, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return Fail(c, fmt::format("send failed: {}", std::strerror(errno)));
      c.written += static_cast<std::size_t>(n);
    }
    // EPOLLOUT is asked for only while bytes are left. A socket with free send space is reported
    // as writable on every wait, which would make the loop spin.
    const bool wantWrite = c.written < c.out.size();
    if (wantWrite != c.wantWrite) {
      epoll_event event{};
      event.events = EPOLLIN | (wantWrite ? EPOLLOUT : 0u);
      event.data.ptr = &c;
      ::epoll_ctl(FEpoll, EPOLL_CTL_MOD, c.fd, &event);
      c.wantWrite = wantWrite;
    }
  }

  void Read(Conn& c) {
    // Read into the thread's buffer and appended: a connection's own text grows only by
    // what came, without clearing room for a whole read first.
    for (;;) {
      const ssize_t n = ::recv(c.fd, FReadBuffer.data(), FReadBuffer.size(), 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) return Fail(c, n == 0 ? "connection closed by the server" : std::strerror(errno));
      c.in.append(FReadBuffer.data(), static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < FReadBuffer.size()) break;
    }
    std::optional<Head> head;
    try {
      head = ParseHead(c.in);
    } catch (const std::exception& e) {
      return Fail(c, e.what());
    }
    if (!head || c.in.size() < head->bodyStart + head->contentLength) return;
    if (!c.inFlight) return Fail(c, "answer without a request");
    const auto now = Clock::now();
    c.inFlight = false;
    if (!head->cookie.empty()) c.cookie = head->cookie;
    const Outcome outcome =
        c.flow->Answer(head->status, std::string_view(c.in).substr(head->bodyStart, head->contentLength));
    c.in.erase(0, head->bodyStart + head->contentLength);
    GroupResult& result = ResultOf(c);
    const bool inWindow = now <= FDeadline;
    if (outcome.ok) {
      ++result.okTotal;
      result.unitsTotal += outcome.units;
    } else {
      ++result.errors;
      if (result.firstError.empty()) result.firstError = outcome.error;
    }
    if (inWindow) {
      ++result.requests;
      if (outcome.ok) result.units += outcome.units;
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - c.sentAt).count();
      result.latencyMicros.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(micros, UINT32_MAX)));
    }
    SendNext(c);
  }

  // Counts one error and gives the connection up for the rest of the run; it is not opened again.
  // Only the first reason is kept for the group.
  void Fail(Conn& c, const std::string& why) {
    GroupResult& result = ResultOf(c);
    ++result.errors;
    if (result.firstError.empty()) result.firstError = why;
    c.inFlight = false;
    c.done = true;
    ::epoll_ctl(FEpoll, EPOLL_CTL_DEL, c.fd, nullptr);
  }

  const LoadOptions& FOptions;
  std::vector<Conn*> FConns;
  std::vector<GroupResult> FResults;
  int FEpoll = -1;
  Clock::time_point FStart, FDeadline;
  Request FRequest;
  std::vector<char> FReadBuffer;
};

}  // namespace

// Nearest-rank percentile over latencies that must be sorted, as RunLoad leaves them. With 5
// values and q = 0.5, ceil(2.5) - 1 = 2 picks the third one. The result turns microseconds into
// milliseconds, and is 0 without any values.
double GroupResult::PercentileMillis(double q) const {
  if (latencyMicros.empty()) return 0;
  const auto index = static_cast<std::size_t>(std::ceil(q * static_cast<double>(latencyMicros.size()))) - 1;
  return latencyMicros[std::min(index, latencyMicros.size() - 1)] / 1000.0;
}

LoadResult RunLoad(const LoadOptions& options, const std::function<std::unique_ptr<Flow>(int)>& makeFlow) {
  std::vector<std::unique_ptr<Conn>> conns;
  std::size_t groups = 1;
  for (int i = 0; i < options.connections; ++i) {
    auto c = std::make_unique<Conn>();
    c->flow = makeFlow(i);
    groups = std::max(groups, static_cast<std::size_t>(c->flow->Group()) + 1);
    conns.push_back(std::move(c));
  }
  struct FdCloser {
    std::vector<std::unique_ptr<Conn>>& conns;
    ~FdCloser() {
      for (auto& c : conns)
        if (c->fd >= 0) ::close(c->fd);
    }
  } closer{conns};
  for (std::size_t i = 0; i < conns.size(); ++i)
    conns[i]->fd =
        ConnectTo(options.host, options.ports.empty() ? options.port : options.ports[i % options.ports.size()]);

  const int threads = std::max(1, options.threads);
  std::vector<std::vector<Conn*>> parts(static_cast<std::size_t>(threads));
  for (std::size_t i = 0; i < conns.size(); ++i) {
    const int group = conns[i]->flow->Group();
    const std::size_t t =
        groups > 1 ? static_cast<std::size_t>(group % threads) : i % static_cast<std::size_t>(threads);
    parts[t].push_back(conns[i].get());
  }
  std::vector<std::unique_ptr<Worker>> workers;
  for (auto& part : parts) workers.push_back(std::make_unique<Worker>(options, part, groups));

  auto runAll = [&](const std::function<void(Worker&)>& body) {
    std::vector<std::thread> running;
    std::vector<std::string> errors(workers.size());
    for (std::size_t i = 0; i < workers.size(); ++i)
      running.emplace_back([&, i] {
        try {
          body(*workers[i]);
        } catch (const std::exception& e) {
          errors[i] = e.what();
        }
      });
    for (auto& t : running) t.join();
    for (auto& e : errors)
      if (!e.empty()) throw std::runtime_error(e);
  };
  runAll([](Worker& w) { w.RunSetup(); });
  const auto start = Clock::now();
  const auto deadline = start + options.duration;
  runAll([&](Worker& w) { w.RunTimed(start, deadline); });
  const auto end = std::min(Clock::now(), deadline);

  LoadResult result;
  result.groups.resize(groups);
  for (auto& w : workers) {
    for (std::size_t g = 0; g < groups; ++g) {
      GroupResult& to = result.groups[g];
      GroupResult& from = w->Results()[g];
      to.requests += from.requests;
      to.units += from.units;
      to.okTotal += from.okTotal;
      to.unitsTotal += from.unitsTotal;
      to.errors += from.errors;
      if (to.firstError.empty()) to.firstError = from.firstError;
      to.latencyMicros.insert(to.latencyMicros.end(), from.latencyMicros.begin(), from.latencyMicros.end());
    }
  }
  for (auto& g : result.groups) {
    std::sort(g.latencyMicros.begin(), g.latencyMicros.end());
    g.seconds = std::chrono::duration<double>(end - start).count();
  }
  return result;
}

// ---- blocking connection ----

HttpConnection::HttpConnection(std::string host, std::uint16_t port) : FHost(std::move(host)), FPort(port) {}

HttpConnection::~HttpConnection() { Close(); }

// May be called repeatedly. Buffered bytes belong to the old connection and would be taken for the
// start of the next answer; the cookie is kept, so the session goes on over a new connection.
void HttpConnection::Close() {
  if (FFd >= 0) ::close(FFd);
  FFd = -1;
  FBuffer.clear();
}

void HttpConnection::Connect() {
  if (FFd < 0) FFd = ConnectTo(FHost, FPort);
}

// Sends one request and waits for its answer, connecting first if needed. A connection that closes
// during the send or before the answer is complete is replaced once, so the server may see the
// same request twice; a second close throws.
HttpAnswer HttpConnection::Send(const Request& request) {
  for (int attempt = 0;; ++attempt) {
    Connect();
    std::string bytes;
    AppendRequest(bytes, request, FHost, FCookie);
    bool sentAll = true;
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::send(FFd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        sentAll = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    std::optional<Head> head;
    bool closed = !sentAll;
    while (!closed) {
      head = ParseHead(FBuffer);
      if (head && FBuffer.size() >= head->bodyStart + head->contentLength) break;
      pollfd p{FFd, POLLIN, 0};
      // The limit is for each wait without data, not for the whole answer.
      if (::poll(&p, 1, 120000) <= 0) throw std::runtime_error("no answer within 120 s");
      char chunk[65536];
      const ssize_t n = ::recv(FFd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      FBuffer.append(chunk, static_cast<std::size_t>(n));
    }
    if (closed) {
      // A kept-alive connection the server has closed meanwhile: once more on a new one.
      Close();
      if (attempt == 0) continue;
      throw std::runtime_error("the server closed the connection");
    }
    HttpAnswer answer;
    // head is set here: the loop ends either with a complete answer or with closed, which has been
    // dealt with above.
    answer.status = head->status;
    answer.body = FBuffer.substr(head->bodyStart, head->contentLength);
    answer.sessionCookie = head->cookie;
    // An answer that sets no cookie leaves the earlier one in use.
    if (!head->cookie.empty()) FCookie = head->cookie;
    FBuffer.erase(0, head->bodyStart + head->contentLength);
    return answer;
  }
}

// ---- idle connections ----

IdleConnections::IdleConnections(const std::string& host, std::uint16_t port, int count, const Request& request) {
  std::string bytes;
  AppendRequest(bytes, request, host, "");
  try {
    for (int i = 0; i < count; ++i) {
      const int fd = ConnectTo(host, port);
      FFds.push_back(fd);
      if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("send failed");
    }
    // Read every answer so that each connection waits for its next request.
    for (int fd : FFds) {
      std::string in;
      for (;;) {
        auto head = ParseHead(in);
        if (head && in.size() >= head->bodyStart + head->contentLength) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) throw std::runtime_error("no answer on an idle connection");
        char chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) throw std::runtime_error("idle connection closed");
        in.append(chunk, static_cast<std::size_t>(n));
      }
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the sockets opened so
    // far are closed here.
    for (int fd : FFds) ::close(fd);
    throw;
  }
}

IdleConnections::~IdleConnections() {
  for (int fd : FFds) ::close(fd);
}

// Lifts the soft limit on open files to the hard limit, which a process may do without special
// rights. Each connection takes one descriptor; if the call is refused, the old limit stays in
// force.
void RaiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace vlm::bench
