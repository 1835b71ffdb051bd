/*
 * Answers HTTP requests for the remote functions and the status page. A call goes from
 * HandleRequest through decoding and the session lookup to CallWithSession, which answers a ping,
 * runs the call at once or sends it through a lane to the worker pool; RunCall executes it, and
 * Answer settles the session and sends the response. Calls, new pings, the status page and the
 * sweep each pass a Gate, whose count lets Close and the destructor wait for work in progress. One
 * auxiliary thread runs the status page, new pings, delayed answers and the sweep.
 */
#include "service/protocol/rpc_server_module.h"

#include "service/protocol/rpc_request.h"
#include "service/protocol/session_cookie.h"

#include "common/random.h"
#include "common/text.h"
#include "service/log/debug_log.h"
#include "service/stores/status_store.h"

#include <boost/asio/post.hpp>

#include <algorithm>

#include <fmt/format.h>

namespace vlm::host {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = TSessionTable::Clock;

namespace {

// Open gates held by this thread. InCall reads it, and Close uses it to avoid waiting for the very
// call it is made from.
thread_local int tCallDepth = 0;

constexpr std::string_view kPingMethod = "$ping";

constexpr std::string_view kJsonContentType = "application/json";

THttpResponse ErrorResponse(unsigned status, std::string_view reason) {
  THttpResponse r;
  r.status = status;
  r.contentType = kJsonContentType;
  r.body = rpc::EncodeError(reason);
  return r;
}

// A JSON answer that hands the caller its session (when there is one).
THttpResponse SessionResponse(const svc::Session* session, bool tls, std::string body) {
  THttpResponse r;
  r.contentType = kJsonContentType;
  if (session) r.headers = SetSessionCookieLine(session->ID(), tls);
  r.body = std::move(body);
  return r;
}

const std::string& NullResult() {
  static const std::string body = rpc::EncodeResult(rpc::Value());
  return body;
}

}  // namespace

// Admission of one piece of work that may use the core's stores. Falsy when the
// endpoint is closed; the work must then not touch the core.
class TRpcServerModule::Gate {
 public:
  // The count goes up before FServing is read, while Close clears FServing before it reads the
  // count. So either the gate finds the endpoint closed or Close finds the work in flight; the
  // reverse order would let work slip past both.
  explicit Gate(TRpcServerModule& module) : FModule(module) {
    FModule.FInFlight.fetch_add(1);
    FOpen = FModule.FServing.load();
    if (FOpen)
      ++tCallDepth;
    else
      Leave();
  }
  ~Gate() {
    if (FOpen) {
      --tCallDepth;
      if (!FHandedOver) Leave();
    }
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  explicit operator bool() const { return FOpen; }
  // The call goes on after this thread has left it (an answer made later): it stays in
  // flight until LeaveCall.
  void HandOver() { FHandedOver = true; }

 private:
  void Leave() { FModule.LeaveCall(); }
  TRpcServerModule& FModule;
  bool FOpen = false;
  bool FHandedOver = false;
};

// The mutex is taken before notifying so that the wake-up cannot fall between a waiter's check of
// the count and its going to sleep.
void TRpcServerModule::LeaveCall() {
  FInFlight.fetch_sub(1);
  if (FDraining.load()) {
    std::lock_guard lock(FDrainMutex);
    FDrained.notify_all();
  }
}

struct TRpcServerModule::CallJob {
  std::size_t lane = 0;
  TResponder responder;
  TDecodedCall decoded;
  std::shared_ptr<svc::Session> session;
  // The session was made for this call and the target has not opened it yet; a call that fails
  // before that must remove it again.
  bool created = false;
  std::string peer;
  bool tls = false;
};

// A call from its handler to its answer; shared with the completion of an answer made
// later, which may run on another thread.
struct TRpcServerModule::RunningCall {
  CallJob job;
  svc::CallContext call;
  // Set by the handler through closeSession and acted on in Answer, so the session stays usable
  // until the handler is done.
  bool close = false;
  EStatusOrigin origin = EStatusOrigin::Trusted;
  std::atomic<bool> answered{false};
};

TRpcServerModule::TRpcServerModule(IRpcTarget& target, TRpcServerModuleOptions options)
    : FTarget(target),
      FOptions(options),
      FSessions([] { return NewSessionID(); }),
      FWorkers(options.workers),
      FAuxWork(asio::make_work_guard(FAux)),
      FSweepTimer(FAux) {
  // The most workers one lane may hold: 8 workers with 2 kept for others give 6. When the reserve
  // would leave none, as with 2 and 2, a lane may use them all.
  FLaneLimit = options.workers > options.keptForOthers ? options.workers - options.keptForOthers : options.workers;
  FAuxThread = std::thread([this] { FAux.run(); });
  // Posted rather than called, so that the sweep timer is armed on the auxiliary thread, the same
  // one that later cancels it.
  asio::post(FAux, [this] { ScheduleSweep(); });
}

// The order matters: new work is refused, the pool finishes what is queued, and answers made later
// are waited for while the auxiliary thread still runs. Only then are the timers cancelled and
// that thread allowed to end.
TRpcServerModule::~TRpcServerModule() {
  FServing = false;
  FWorkers.join();
  {
    // Answers made later reach back into the endpoint.
    FDraining = true;
    std::unique_lock lock(FDrainMutex);
    FDrained.wait(lock, [&] { return FInFlight.load() <= 0; });
  }
  FStopping = true;
  // Cancelling a delayed answer does not drop it: its handler ignores the error code and sends at
  // once.
  asio::post(FAux, [this] {
    FSweepTimer.cancel();
    std::lock_guard lock(FDelayedLock);
    for (auto* timer : FDelayed) timer->cancel();
  });
  FAuxWork.reset();
  FAuxThread.join();
}

bool TRpcServerModule::InCall() { return tCallDepth > 0; }

void TRpcServerModule::Open() { FServing = true; }

// Returns once no other work is in flight. Patience does not limit the wait; when it runs out, a
// line goes to the debug log and the wait goes on without a limit.
void TRpcServerModule::Close(std::chrono::milliseconds patience) {
  FServing = false;
  FDraining = true;
  // A call that closes the endpoint is itself in flight, so one is allowed to remain; waiting for
  // zero would never end.
  const int own = tCallDepth > 0 ? 1 : 0;
  {
    std::unique_lock lock(FDrainMutex);
    auto drained = [&] { return FInFlight.load() <= own; };
    if (!FDrained.wait_for(lock, patience, drained)) {
      auto waiting = FInFlight.load() - own;
      lock.unlock();
      WriteDebugLine(3, fmt::format("TRpcServerModule.Close, waiting for {} call(s) in progress", waiting));
      lock.lock();
      FDrained.wait(lock, drained);
    }
  }
  FDraining = false;
}

void TRpcServerModule::CloseAllSessions() {
  auto sessions = FSessions.TakeAll();
  if (!sessions.empty()) FTarget.SessionsClosed(sessions);
}

void TRpcServerModule::HandleRequest(THttpRequest&& request, TResponder responder) {
  std::string_view target = request.message.target();
  // The query is cut off first, so "/status?x=1" still reaches the status page. That path ignores
  // ASCII case, whereas "/rtc" must match exactly.
  auto path = target.substr(0, target.find('?'));
  if (SameTextASCII(path, "/STATUS")) {
    asio::post(FAux, [this, r = std::move(responder)]() mutable { RunStatusPage(r); });
    return;
  }
  if (path != "/rtc") return responder.Send(ErrorResponse(404, "Not found"));
  if (request.message.method() != http::verb::post) {
    auto r = ErrorResponse(405, "Method not allowed: remote functions are called with POST");
    r.headers = "Allow: POST\r\n";
    return responder.Send(std::move(r));
  }
  HandleCall(std::move(request), std::move(responder));
}

THttpResponse TRpcServerModule::Refusal(unsigned aStatus, std::string_view aReason) {
  return ErrorResponse(aStatus, aReason);
}

// Finds the session in the table, or asks the shared store when the cookie is unknown here.
// Otherwise Acquire is given an empty identifier, so a cookie nobody knows is not adopted as the
// name of a new session.
void TRpcServerModule::HandleCall(THttpRequest&& request, TResponder&& responder) {
  TDecodedCall decoded = DecodeCall(request.message.body());
  if (!decoded.Ok()) return responder.Send(ErrorResponse(400, decoded.error));

  const auto now = Clock::now();
  const std::string_view cookie = SessionCookie(request.message);
  TSessionTable::Acquired acquired;
  if (auto found = FSessions.Find(cookie, now)) {
    acquired = {std::move(found), false};
  } else if (!cookie.empty() && FTarget.SharesSessions()) {
    // The cookie is a view into the request, which ends before the posted work runs, hence the
    // copy.
    return LookUpSession(std::string(cookie), std::move(decoded), std::move(request.peerAddress), request.tls,
                         std::move(responder));
  } else {
    acquired = FSessions.Acquire({}, now);
  }
  CallWithSession(std::move(decoded), std::move(acquired), std::move(request.peerAddress), request.tls,
                  std::move(responder));
}

void TRpcServerModule::LookUpSession(std::string id, TDecodedCall&& decoded, std::string&& peer, bool tls,
                                     TResponder&& responder) {
  asio::post(FWorkers, [this, id = std::move(id), decoded = std::move(decoded), peer = std::move(peer), tls,
                        responder = std::move(responder)]() mutable {
    std::shared_ptr<svc::Session> found;
    {
      // This gate ends with its block, before CallWithSession. RunCall may run on this same thread
      // with a gate of its own, and a Close made inside it discounts one gate, not two.
      Gate gate(*this);
      // A closed endpoint answers the call itself; the store may be gone.
      if (gate) {
        try {
          // When the store knows no such session or the lookup throws, found stays null and the
          // call goes on with a new session.
          found = FTarget.SessionLookUp(id);
        } catch (const std::exception& e) {
          WriteDebugPair(3, "TRpcServerModule.LookUpSession", e.what());
        }
      }
    }
    const auto now = Clock::now();
    TSessionTable::Acquired acquired;
    if (found)
      acquired = {FSessions.Adopt(std::move(found), now), false};
    else
      acquired = FSessions.Acquire({}, now);
    CallWithSession(std::move(decoded), std::move(acquired), std::move(peer), tls, std::move(responder));
  });
}

void TRpcServerModule::CallWithSession(TDecodedCall&& decoded, TSessionTable::Acquired&& acquired, std::string&& peer,
                                       bool tls, TResponder&& responder) {
  const auto now = Clock::now();
  if (decoded.Method() == kPingMethod) {
    if (!acquired.created) {
      FSessions.Release(*acquired.session, now);
      return responder.Send(SessionResponse(acquired.session.get(), tls, NullResult()));
    }
    // A new session must be opened (a store write): not on an I/O thread.
    asio::post(FAux, [this, s = std::move(acquired.session), r = std::move(responder), tls]() mutable {
      RunPing(std::move(s), tls, r);
    });
    return;
  }
  // Calls with the same spelling share a lane, so a slow function fills at most FLaneLimit
  // workers; different names may fall into one lane too. Computed here, before decoded is moved
  // away.
  const std::size_t lane = std::hash<std::string_view>{}(decoded.Method()) % kLanes;
  // Runs on the current thread and takes no lane slot, so Finished must not be called for it. A
  // new session is excluded because RunCall would have to open it in the store first.
  if (!acquired.created && FTarget.RunsAtOnce(decoded.Method())) {
    CallJob job{lane, std::move(responder), std::move(decoded), std::move(acquired.session), false, std::move(peer),
                tls};
    return RunCall(job);
  }
  Dispatch(CallJob{lane, std::move(responder), std::move(decoded), std::move(acquired.session), acquired.created,
                   std::move(peer), tls});
}

// Takes a slot in the lane and posts the job, or leaves it waiting when the lane is full; Finished
// then posts it later.
void TRpcServerModule::Dispatch(CallJob&& job) {
  {
    std::lock_guard lock(FLaneLock);
    auto& lane = FLanes[job.lane];
    if (lane.running >= FLaneLimit) {
      lane.waiting.push_back(std::move(job));
      return;
    }
    ++lane.running;
  }
  Post(std::move(job));
}

void TRpcServerModule::Post(CallJob&& job) {
  asio::post(FWorkers, [this, job = std::move(job)]() mutable {
    RunCall(job);
    // RunCall has moved the job away, but its lane is a plain number and keeps its value. An
    // answer made later gives up its slot here too, since the lane limits running handlers, not
    // open answers.
    Finished(job.lane);
  });
}

// A waiting job inherits the slot, so running stays as it is. With a limit of 6 and one job
// waiting, the first call to end leaves 6 running and the next leaves 5.
void TRpcServerModule::Finished(std::size_t index) {
  std::unique_lock lock(FLaneLock);
  auto& lane = FLanes[index];
  if (lane.waiting.empty()) {
    --lane.running;
    return;
  }
  CallJob next = std::move(lane.waiting.front());
  lane.waiting.pop_front();
  lock.unlock();
  Post(std::move(next));
}

namespace {

// Rows of the status log made for a caller without a logged-in user are budgeted.
EStatusOrigin OriginOf(const svc::Session& session) {
  return session.Value(svc::kSessionUsername).empty() ? EStatusOrigin::Anonymous : EStatusOrigin::Trusted;
}

}  // namespace

void TRpcServerModule::RunCall(CallJob& job) {
  auto& session = *job.session;
  Gate gate(*this);
  // Read before the handler runs, so a login call keeps its anonymous origin to the end, also when
  // its answer is made later on another thread.
  const EStatusOrigin callerOrigin = OriginOf(session);
  TStatusOriginScope origin(callerOrigin);
  if (!gate) {
    // A session that was never opened is dropped and its cookie withheld; an existing one is
    // released and the caller keeps it.
    if (job.created)
      FSessions.Remove(session);
    else
      FSessions.Release(session, Clock::now());
    return job.responder.Send(
        SessionResponse(job.created ? nullptr : &session, job.tls, rpc::EncodeError(kNotServingMessage)));
  }
  if (job.created) {
    try {
      FTarget.SessionOpen(session);
    } catch (const std::exception& e) {
      FSessions.Remove(session);
      return job.responder.Send(SessionResponse(nullptr, job.tls, rpc::EncodeError(e.what())));
    }
  }

  // The parameters refer to the decoded body: taken once it has moved to its place.
  auto running = std::make_shared<RunningCall>();
  running->origin = callerOrigin;
  running->job = std::move(job);
  svc::CallContext& call = running->call;
  call.method = running->job.decoded.Method();
  call.params = running->job.decoded.Params();
  call.session = running->job.session;
  call.peerAddress = std::move(running->job.peer);
  // Only sets a flag. The reference stays valid because the call and the flag live in the same
  // RunningCall.
  call.closeSession = [&close = running->close] { close = true; };

  THttpResponse response = SessionResponse(&session, running->job.tls, {});
  try {
    rpc::Value result = FTarget.Execute(call);
    if (call.AnsweredLater()) {
      // From here the completion calls LeaveCall; without this the gate's destructor would count
      // the same call down a second time.
      gate.HandOver();
      return StartLater(std::move(running));
    }
    if (call.sharedAnswerBody)
      response.sharedBody = std::move(call.sharedAnswerBody);
    else
      response.body = call.answerBody ? std::move(*call.answerBody) : rpc::EncodeResult(result);
  } catch (const std::exception& e) {
    // A handler that throws after AnswerLater also ends here: its error is the answer and the
    // later work is never started.
    response.body = rpc::EncodeError(e.what());
  } catch (...) {
    response.body = rpc::EncodeError("Unknown error");
  }
  Answer(*running, std::move(response));
}

// Starts the later work and builds the completion that answers the call. The completion holds the
// RunningCall, which keeps the session, responder and steps alive until the last copy of it is
// gone.
void TRpcServerModule::StartLater(std::shared_ptr<RunningCall> running) {
  auto start = std::move(running->call.laterStart);
  svc::CallContext::Completion done = [this, running](svc::CallContext::Outcome outcome) {
    // The work may complete and the start still throw, which would run this twice. Only the first
    // run answers and leaves the call.
    if (running->answered.exchange(true)) return;
    TStatusOriginScope origin(running->origin);
    // Each step wraps the outcome before it, and nothing runs until outcome() is called inside the
    // try. With steps A and B, B runs first and is handed A's outcome, so a failure in either
    // becomes an error answer.
    for (const auto& step : running->call.laterSteps)
      outcome = [&step, inner = std::move(outcome)] { return step(inner); };
    THttpResponse response = SessionResponse(running->job.session.get(), running->job.tls, {});
    try {
      response.body = rpc::EncodeResult(outcome());
    } catch (const std::exception& e) {
      response.body = rpc::EncodeError(e.what());
    } catch (...) {
      response.body = rpc::EncodeError("Unknown error");
    }
    Answer(*running, std::move(response));
    // Comes last because a waiting Close may return as soon as the count drops, and Answer still
    // uses the session table and the target.
    LeaveCall();
  };
  try {
    start(done);
  } catch (...) {
    done(FailedOutcome<rpc::Value>(std::current_exception()));
  }
}

// Settles the session before anything is sent, so a caller that has its logout answer no longer
// finds the session in the table. SessionClose is called only when Remove reports that this call
// took it out.
void TRpcServerModule::Answer(RunningCall& running, THttpResponse&& response) {
  auto& session = *running.job.session;
  if (running.close) {
    if (FSessions.Remove(session)) FTarget.SessionClose(session);
  } else {
    FSessions.Release(session, Clock::now());
  }
  if (running.call.answerDelay.count() > 0)
    return SendLater(std::move(running.job.responder), std::move(response), running.call.answerDelay);
  running.job.responder.Send(std::move(response));
}

// The timer's own handler holds the shared pointer that keeps the timer alive. FDelayed has just
// the raw pointer, so the handler must erase it before the timer goes.
void TRpcServerModule::SendLater(TResponder&& responder, THttpResponse&& response, std::chrono::milliseconds delay) {
  auto timer = std::make_shared<asio::steady_timer>(FAux, delay);
  {
    std::lock_guard lock(FDelayedLock);
    // During shutdown the answer goes out without its delay.
    if (FStopping) return responder.Send(std::move(response));
    FDelayed.insert(timer.get());
  }
  timer->async_wait(
      [this, timer, r = std::move(responder), a = std::move(response)](boost::system::error_code) mutable {
        {
          std::lock_guard lock(FDelayedLock);
          FDelayed.erase(timer.get());
        }
        r.Send(std::move(a));
      });
}

// Opens a session made for a ping. The cookie is sent only after SessionOpen succeeds; on failure
// the session is removed, so no caller holds one the target does not have.
void TRpcServerModule::RunPing(std::shared_ptr<svc::Session> session, bool tls, TResponder& responder) {
  Gate gate(*this);
  TStatusOriginScope origin(EStatusOrigin::Anonymous);
  if (!gate) {
    FSessions.Remove(*session);
    return responder.Send(SessionResponse(nullptr, tls, rpc::EncodeError(kNotServingMessage)));
  }
  try {
    FTarget.SessionOpen(*session);
  } catch (const std::exception& e) {
    FSessions.Remove(*session);
    return responder.Send(SessionResponse(nullptr, tls, rpc::EncodeError(e.what())));
  }
  FSessions.Release(*session, Clock::now());
  responder.Send(SessionResponse(session.get(), tls, NullResult()));
}

void TRpcServerModule::RunStatusPage(TResponder& responder) {
  Gate gate(*this);
  if (!gate) return responder.Send(ErrorResponse(503, kNotServingMessage));
  THttpResponse response;
  response.contentType = "text/html; charset=utf-8";
  try {
    response.body = FTarget.StatusPage();
  } catch (const std::exception& e) {
    response = ErrorResponse(500, e.what());
  }
  responder.Send(std::move(response));
}

void TRpcServerModule::ScheduleSweep() {
  using namespace std::chrono;
  // Cancelling cannot stop a handler that is already due; without this check such a sweep would
  // arm the timer again and the auxiliary thread would never end.
  if (FStopping) return;
  // A life time of 4 s gives a sweep every 500 ms, 30 minutes is capped at 1 s, and 400 ms is
  // raised to 100 ms. The timer is armed again only after a sweep, so sweeps do not overlap.
  auto interval = std::clamp<Clock::duration>(FSessions.LifeTime() / 8, milliseconds(100), seconds(1));
  FSweepTimer.expires_after(interval);
  FSweepTimer.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    Sweep();
    ScheduleSweep();
  });
}

void TRpcServerModule::Sweep() {
  Gate gate(*this);
  // A closed endpoint skips the round but the timer keeps going, so sweeping resumes after Open.
  if (!gate) return;
  const auto now = Clock::now();
  // The calls made here reach the shared store before an expiry asks it about them.
  if (FTarget.SharesSessions() && now >= FNextConfirm) {
    // Several times within a session's life, however short a test makes it.
    FNextConfirm = now + std::min<Clock::duration>(kSharedSessionConfirmInterval, FSessions.LifeTime() / 4);
    ConfirmSharedSessions();
  }
  ExpireSessions(now);
  StatusBudget::NoteDropped();
}

void TRpcServerModule::ExpireSessions(Clock::time_point now) {
  const bool shared = FTarget.SharesSessions();
  for (auto& session : FSessions.TakeExpired(now)) {
    if (shared) {
      // Its last calls may have gone to other nodes.
      std::optional<std::chrono::milliseconds> idle;
      try {
        idle = FTarget.SessionIdleFor(session->ID());
      } catch (const std::exception& e) {
        WriteDebugPair(3, "TRpcServerModule.ExpireSessions", e.what());
      }
      // With a life time of 10 minutes and a last use 2 minutes ago on another node, the session
      // returns as last used 2 minutes ago and has 8 left. If the target gives no idle time or
      // throws, the session is closed.
      if (idle && *idle < FSessions.LifeTime()) {
        FSessions.Restore(std::move(session), now - *idle);
        continue;
      }
    }
    FTarget.SessionClose(*session);
  }
}

// Reports the sessions held and used here and closes those the target says have ended. One that
// has already left the table gives null from Take and is not closed twice.
void TRpcServerModule::ConfirmSharedSessions() {
  auto activity = FSessions.TakeActivity();
  std::vector<std::string> ended;
  try {
    ended = FTarget.SessionsConfirm(activity.held, activity.used);
  } catch (const std::exception& e) {
    // Confirmed at the next round; the calls of these sessions go on meanwhile.
    WriteDebugPair(3, "TRpcServerModule.ConfirmSharedSessions", e.what());
    return;
  }
  // A logout or an expiry on another node: the session ends here too.
  for (const auto& id : ended)
    if (auto session = FSessions.Take(id)) FTarget.SessionClose(*session);
}

}  // namespace vlm::host
