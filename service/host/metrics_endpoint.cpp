/*
 * Answers GET requests for /metrics with the service's counters and process figures as exposition
 * text, and passes requests for other paths on to the next handler. HandleRequest asks
 * TMetricsAccess::Check for a verdict, and only an allowed request makes it call FSample and build
 * the page with MetricsText. The page grows in one TExposition that each group of figures appends
 * to, from the shared metric counters, the database files and /proc. MetricsAccessFromSettings
 * builds the access rules and SetAccess puts them in force; until then the defaults from the
 * constructor apply.
 */
#include "service/host/metrics_endpoint.h"

#include "common/text.h"
#include "model/service_settings.h"
#include "service/log/service_metrics.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

namespace vlm::host {

namespace {

// Used on both the token file and the token a caller sends, so a line end after the stored token
// does not spoil the match: "abc\r\n" becomes "abc". Text of blanks alone becomes empty.
std::string Trimmed(std::string_view aText) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!aText.empty() && blank(aText.front())) aText.remove_prefix(1);
  while (!aText.empty() && blank(aText.back())) aText.remove_suffix(1);
  return std::string(aText);
}

std::array<unsigned char, SHA256_DIGEST_LENGTH> Digest(std::string_view aText) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(aText.data()), aText.size(), digest.data());
  return digest;
}

// Equal texts, in a time that does not depend on where they differ or on their lengths.
bool SameSecret(std::string_view aGiven, std::string_view aExpected) {
  // Hashing first gives two arrays of the same 32 bytes, as CRYPTO_memcmp takes a single length
  // and would otherwise need texts of equal size.
  const auto given = Digest(aGiven);
  const auto expected = Digest(aExpected);
  return CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// ---- the exposition ----

class TExposition {
 public:
  // Must come once per metric name, ahead of that name's samples; the format wants the samples of
  // one metric in one group.
  void Head(std::string_view aName, std::string_view aType, std::string_view aHelp) {
    fmt::format_to(std::back_inserter(FText), "# HELP {} {}\n# TYPE {} {}\n", aName, aHelp, aName, aType);
  }
  // Labels are written as given, so the caller must already have escaped their values. The tripled
  // braces print one literal pair around them: name x, labels a="b" and value 3 give x{a="b"} 3.
  template <class T>
  void Sample(std::string_view aName, std::string_view aLabels, T aValue) {
    if (aLabels.empty())
      fmt::format_to(std::back_inserter(FText), "{} {}\n", aName, aValue);
    else
      fmt::format_to(std::back_inserter(FText), "{}{{{}}} {}\n", aName, aLabels, aValue);
  }
  template <class T>
  void One(std::string_view aName, std::string_view aType, std::string_view aHelp, T aValue) {
    Head(aName, aType, aHelp);
    Sample(aName, {}, aValue);
  }
  // Moves the text out, so this is the last call on the object.
  std::string Take() { return std::move(FText); }

 private:
  std::string FText;
};

// Relaxed reads order nothing between counters: while calls are being recorded, figures on one
// page may stem from slightly different moments.
std::uint64_t Load(const std::atomic<std::uint64_t>& aCounter) { return aCounter.load(std::memory_order_relaxed); }

void CallFigures(TExposition& aOut) {
  using namespace metrics;
  // The slots are chosen once, before either metric is written, so both list the same functions
  // even when a first call is recorded meanwhile. Two loops over them are needed because the
  // samples of one metric must stay together.
  const auto& figures = ServiceMetrics().calls;
  // Functions never called are left out.
  std::vector<std::size_t> called;
  for (std::size_t slot = 0; slot < kFunctionSlots; ++slot) {
    std::uint64_t total = 0;
    for (const auto& outcome : figures[slot].outcomes) total += Load(outcome);
    if (total > 0) called.push_back(slot);
  }
  aOut.Head("vlm_calls_total", "counter", "Remote function calls by function and outcome.");
  for (std::size_t slot : called)
    for (std::size_t o = 0; o < kCallOutcomes; ++o)
      aOut.Sample("vlm_calls_total",
                  fmt::format("function=\"{}\",outcome=\"{}\"", FunctionSlotName(slot),
                              CallOutcomeName(static_cast<CallOutcome>(o))),
                  Load(figures[slot].outcomes[o]));
  aOut.Head("vlm_call_duration_seconds", "histogram", "Time the service spent on remote function calls.");
  for (std::size_t slot : called) {
    const auto& f = figures[slot];
    const auto name = FunctionSlotName(slot);
    // The stored buckets each count only their own calls, while the format wants every bucket to
    // include the smaller ones. Stored counts 2, 3 and a last one of 1 are written as 2, 5 and,
    // for +Inf, 6.
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < kCallDurationBuckets.size(); ++b) {
      cumulative += Load(f.buckets[b]);
      aOut.Sample("vlm_call_duration_seconds_bucket",
                  fmt::format("function=\"{}\",le=\"{}\"", name, kCallDurationBuckets[b]), cumulative);
    }
    // Relies on f.buckets holding one counter more than kCallDurationBuckets has bounds; with
    // equal sizes the last counter would be added twice.
    cumulative += Load(f.buckets.back());
    aOut.Sample("vlm_call_duration_seconds_bucket", fmt::format("function=\"{}\",le=\"+Inf\"", name), cumulative);
    aOut.Sample("vlm_call_duration_seconds_sum", fmt::format("function=\"{}\"", name),
                static_cast<double>(Load(f.nanoseconds)) / 1e9);
    // Taken from the running sum and not from the outcome counters, so that it equals the +Inf
    // bucket, as the format requires, even while calls are being recorded.
    aOut.Sample("vlm_call_duration_seconds_count", fmt::format("function=\"{}\"", name), cumulative);
  }
}

// The databases of the data folder, with their write-ahead logs.
void DatabaseSizes(TExposition& aOut, const std::filesystem::path& aFolder) {
  static constexpr std::array<std::string_view, 8> kDatabases{"users.db",      "history.db",     "status2.db",
                                                              "sessions2.db",  "ipaddresses.db", "hostnames.db",
                                                              "uniqueLYNX.db", "audit.db"};
  aOut.Head("vlm_database_size_bytes", "gauge", "Size of each database file with its write-ahead log.");
  if (aFolder.empty()) return;
  for (auto name : kDatabases) {
    std::error_code ec;
    const auto file = std::filesystem::file_size(aFolder / name, ec);
    // A database that does not exist or cannot be read gets no sample, rather than a size of 0.
    if (ec) continue;
    // A missing log counts as 0 and the database is still reported. A file of 4096 bytes with a
    // log of 1000 gives 5096.
    const auto wal = std::filesystem::file_size(aFolder / (std::string(name) + "-wal"), ec);
    aOut.Sample("vlm_database_size_bytes", fmt::format("database=\"{}\"", name), file + (ec ? 0 : wal));
  }
}

// Field aIndex (1-based, as proc(5) counts them) of /proc/self/stat; 0 when unreadable.
std::uint64_t ProcStatField(std::size_t aIndex) {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold blanks: count from the ")" that ends it.
  const auto close = text.rfind(')');
  if (close == std::string::npos || aIndex < 3) return 0;
  // The text after the name starts with field 3, hence the loop's first index. For "42 (a b) S 7",
  // index 4 skips "S" and returns 7.
  std::istringstream rest(text.substr(close + 1));
  std::string field;
  for (std::size_t i = 3; i <= aIndex && rest >> field; ++i)
    if (i == aIndex) return std::strtoull(field.c_str(), nullptr, 10);
  return 0;
}

double ProcessStartTime() {
  std::ifstream in("/proc/stat");
  std::string key;
  std::uint64_t bootTime = 0;
  while (in >> key) {
    if (key == "btime") {
      in >> bootTime;
      break;
    }
    // Skips the rest of the line, so that its numbers are not read as keys.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  const auto ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // Field 22 is the start in clock ticks since boot. With a boot time of 1000 and 250 ticks at 100
  // per second the result is 1002.5.
  return static_cast<double>(bootTime) + static_cast<double>(ProcStatField(22)) / (ticks > 0 ? ticks : 100);
}

void ProcessFigures(TExposition& aOut) {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  aOut.One("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.",
           seconds(usage.ru_utime) + seconds(usage.ru_stime));
  // The first two numbers of statm are total and resident pages; both stay 0 when the file cannot
  // be read.
  std::uint64_t pages = 0, residentPages = 0;
  std::ifstream statm("/proc/self/statm");
  statm >> pages >> residentPages;
  const auto pageSize = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  aOut.One("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", residentPages * pageSize);
  aOut.One("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", pages * pageSize);
  std::size_t descriptors = 0;
  std::error_code ec;
  // The count includes the descriptor this iteration itself holds on the directory, and that of
  // statm, which is still open here. A failure ends the loop with the count reached so far.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
    ++descriptors;
  aOut.One("process_open_fds", "gauge", "Number of open file descriptors.", descriptors);
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // The soft limit, which is the one that makes opening a descriptor fail.
  aOut.One("process_max_fds", "gauge", "Maximum number of open file descriptors.",
           static_cast<std::uint64_t>(files.rlim_cur));
  aOut.One("process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.",
           ProcessStartTime());
}

THttpResponse PlainAnswer(unsigned aStatus, std::string_view aText) {
  THttpResponse response;
  response.status = aStatus;
  response.body = std::string(aText) + "\n";
  return response;
}

}  // namespace

TMetricsAccess::Verdict TMetricsAccess::Check(std::string_view aPeer, std::string_view aAuthorization) const {
  // The address is judged before the token, so a right token does not help a caller outside the
  // networks. An empty allowFrom list forbids everyone.
  if (std::none_of(allowFrom.begin(), allowFrom.end(), [&](const TNetwork& n) { return n.Contains(aPeer); }))
    return Verdict::Forbidden;
  // Without a configured token the address alone decides.
  if (!token) return Verdict::Allowed;
  constexpr std::string_view kScheme = "Bearer ";
  // The size test comes first so that something is left after the scheme; a missing header arrives
  // as empty text and ends here too.
  if (aAuthorization.size() <= kScheme.size() || !SameTextASCII(aAuthorization.substr(0, kScheme.size()), kScheme))
    return Verdict::Unauthorized;
  return SameSecret(Trimmed(aAuthorization.substr(kScheme.size())), *token) ? Verdict::Allowed : Verdict::Unauthorized;
}

// Throws instead of returning partial rules, so a bad setting cannot pass as a laxer one. The
// messages name the setting and the settings file.
TMetricsAccess MetricsAccessFromSettings() {
  TMetricsAccess access;
  const std::string allowFrom =
      TServiceSettings::ReadText(kMetricsAllowFromSetting).value_or(std::string(kDefaultMetricsAllowFrom));
  try {
    access.allowFrom = ParseNetworks(allowFrom);
  } catch (const std::invalid_argument& e) {
    // Quotes e.what() as the offending entry, so the text ParseNetworks throws with ends up in the
    // message.
    throw std::runtime_error(fmt::format("{} in {}: \"{}\" is not an address or network", kMetricsAllowFromSetting,
                                         SettingsFile().string(), e.what()));
  }
  const std::string tokenFile = TServiceSettings::ReadText(kMetricsTokenFileSetting).value_or("");
  // An empty or absent setting leaves the token unset, which Check takes as no token needed.
  if (!tokenFile.empty()) {
    std::ifstream in(tokenFile, std::ios::binary);
    std::ostringstream text;
    // For an empty file this marks text as failed, not in, so such a file passes the read test and
    // is reported below as holding no token.
    if (in) text << in.rdbuf();
    if (!in || in.bad())
      throw std::runtime_error(
          fmt::format("{} in {}: cannot read {}", kMetricsTokenFileSetting, SettingsFile().string(), tokenFile));
    access.token = Trimmed(text.str());
    if (access.token->empty())
      throw std::runtime_error(
          fmt::format("{} in {}: {} holds no token", kMetricsTokenFileSetting, SettingsFile().string(), tokenFile));
  }
  return access;
}

namespace {

// A label value as the exposition format writes it.
std::string LabelValue(std::string_view aText) {
  std::string out;
  for (char c : aText) {
    // Puts a backslash before a quote or backslash, which is then appended itself; a line feed
    // would end the sample line and becomes a backslash and an n. The name a"b turns into a\"b.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace

std::string MetricsText(const TMetricsSample& aSample) {
  const auto& m = metrics::ServiceMetrics();
  TExposition out;
  CallFigures(out);
  out.One("vlm_sessions_open", "gauge", "Sessions the service keeps open.", aSample.sessionsOpen);
  out.One("vlm_http_connections_open", "gauge", "Open client connections.", aSample.connectionsOpen);
  out.One("vlm_logins_total", "counter", "Successful logins of users and agents.", Load(m.logins));
  out.One("vlm_failed_logins_total", "counter", "Logins refused for a wrong user name or password.",
          Load(m.failedLogins));
  out.One("vlm_login_lockouts_total", "counter", "User names locked out from an address after failed logins.",
          Load(m.lockouts));
  out.One("vlm_history_rows_added_total", "counter", "Run history rows stored.", Load(m.historyRowsAdded));
  DatabaseSizes(out, aSample.dataFolder);
  out.One("vlm_debug_log_writes_total", "counter", "Lines written to the debug log.", Load(m.debugLogWrites));
  out.One("vlm_last_prune_success_timestamp_seconds", "gauge",
          "When the last pruning that succeeded ended (Unix time; 0: none since the start).",
          m.lastPruneSuccess.load(std::memory_order_relaxed));
  out.One("vlm_last_backup_success_timestamp_seconds", "gauge",
          "When the last full database backup that succeeded ended (Unix time; 0: none since the start).",
          m.lastBackupSuccess.load(std::memory_order_relaxed));
  // With no pairs the metric is left out altogether, heading included.
  if (!aSample.healthPairs.empty()) {
    out.Head("vlm_fleet_health_pairs", "gauge", "Computer and profile pairs of the run history by health state.");
    for (const auto& [state, count] : aSample.healthPairs)
      out.Sample("vlm_fleet_health_pairs", fmt::format("state=\"{}\"", state), count);
  }
  // An empty node name leaves out all the node metrics.
  if (!aSample.node.empty()) {
    out.Head("vlm_node_info", "gauge", "The service node that answered.");
    out.Sample("vlm_node_info", fmt::format("node=\"{}\"", LabelValue(aSample.node)), 1);
    out.One("vlm_nodes_alive", "gauge", "Service nodes on the database whose heartbeat is younger than 30 seconds.",
            aSample.nodesAlive);
    out.One("vlm_node_runs_maintenance", "gauge", "1 when this node runs the pruning and the backups.",
            aSample.runsMaintenance ? 1 : 0);
  }
  ProcessFigures(out);
  out.Head("vlm_build_info", "gauge", "The version of the running service.");
  out.Sample("vlm_build_info", fmt::format("version=\"{}\"", VLM_VERSION_TEXT), 1);
  return out.Take();
}

TMetricsEndpoint::TMetricsEndpoint(IHttpHandler& aNext, std::function<TMetricsSample()> aSample)
    : FNext(aNext), FSample(std::move(aSample)) {
  // The token stays unset, so until SetAccess is called the default networks alone decide.
  TMetricsAccess loopback;
  loopback.allowFrom = ParseNetworks(kDefaultMetricsAllowFrom);
  FAccess = std::make_shared<const TMetricsAccess>(std::move(loopback));
}

void TMetricsEndpoint::SetAccess(TMetricsAccess aAccess) {
  // Built before the lock is taken, so readers wait only for the pointer exchange. A published
  // object is const and is replaced whole, never edited.
  auto access = std::make_shared<const TMetricsAccess>(std::move(aAccess));
  std::lock_guard lock(FLock);
  FAccess = std::move(access);
}

std::shared_ptr<const TMetricsAccess> TMetricsEndpoint::Access() const {
  std::lock_guard lock(FLock);
  // The copied pointer keeps these rules alive for a check in progress when SetAccess replaces
  // them.
  return FAccess;
}

void TMetricsEndpoint::HandleRequest(THttpRequest&& request, TResponder responder) {
  // A view into the request, so it must not be used once the request has been moved on.
  const std::string_view target = request.message.target();
  // The query is cut off before comparing: "/metrics?x=1" is answered here, while "/metrics/" goes
  // to the next handler.
  if (target.substr(0, target.find('?')) != "/metrics")
    return FNext.HandleRequest(std::move(request), std::move(responder));
  namespace http = boost::beast::http;
  if (request.message.method() != http::verb::get) {
    auto answer = PlainAnswer(405, "Method not allowed: read the metrics with GET");
    answer.headers = "Allow: GET\r\n";
    return responder.Send(std::move(answer));
  }
  // One snapshot of the rules serves the whole check, so networks and token belong to the same
  // settings.
  switch (Access()->Check(request.peerAddress, request.message[http::field::authorization])) {
    case TMetricsAccess::Verdict::Forbidden:
      return responder.Send(PlainAnswer(403, "Forbidden: this address may not read the metrics"));
    case TMetricsAccess::Verdict::Unauthorized: {
      auto answer = PlainAnswer(401, "Unauthorized: the metrics need a bearer token");
      answer.headers = "WWW-Authenticate: Bearer realm=\"metrics\"\r\n";
      return responder.Send(std::move(answer));
    }
    case TMetricsAccess::Verdict::Allowed:
      break;
  }
  THttpResponse answer;
  answer.contentType = "text/plain; version=0.0.4; charset=utf-8";
  // FSample runs on the I/O thread that read the request, as do the file reads in MetricsText, so
  // it must be set and return quickly. Refused requests never reach it.
  answer.body = MetricsText(FSample());
  responder.Send(std::move(answer));
}

}  // namespace vlm::host
