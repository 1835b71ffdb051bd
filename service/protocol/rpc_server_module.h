// The remote-function endpoint: the wire protocol on top of the HTTP layer.
//
// POST /rtc carries one call as a JSON object {"method", "params"}; the path /STATUS (any
// letter case) is the status page; everything else is refused with a JSON error and its
// status code. The endpoint keeps the automatic sessions (cookie "VLMSession"), answers
// "$ping" itself, and runs every call on a fixed pool of worker threads, so the I/O
// threads never wait for a function (calls the target says are answered at once run on
// the I/O thread that read them).
//
// What runs a call, opens and closes sessions and writes the status page is the
// server core's (IRpcTarget). A gate lets the core stop the endpoint: calls that arrive
// while it is closed are answered with an error, and Close waits for the calls in
// flight to end. Calls of one function never take every worker at once: the last few
// stay free for the other functions, and further calls of that function wait in order.
//
// A handler may answer later (CallContext::AnswerLater: a write that waits for its
// store's group commit): its worker is free at once, and the answer is sent, the session
// released and the call counted as ended (for Close) by the thread that completes it.
// A handler may ask for its answer to wait (CallContext::DelayAnswer, failed logins):
// the worker is free at once and a timer of the auxiliary thread sends the answer. Rows
// the status log gets on behalf of a call without a logged-in user count against the
// budget of callers without a login (TStatusOriginScope).
#pragma once

#include "model/rpc_value.h"
#include "service/protocol/call_context.h"
#include "service/transport/http_server.h"
#include "service/protocol/session_table.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vlm::host {

// The answer given to calls while the server stops or restarts.
inline constexpr const char* kNotServingMessage = "The server is stopping or restarting; please try again";

class IRpcTarget {
 public:
  virtual ~IRpcTarget() = default;
  // The authorization check and the function; on a worker thread. Throws on failure.
  virtual rpc::Value Execute(svc::CallContext& call) = 0;
  // The open event of a new session; throws when the session cannot be opened.
  virtual void SessionOpen(svc::Session& session) = 0;
  // The close event of one session (expiry, logout). Must not throw.
  virtual void SessionClose(svc::Session& session) = 0;
  // The close events of every session at once, when the server stops. Must not throw.
  virtual void SessionsClosed(const std::vector<std::shared_ptr<svc::Session>>& sessions) = 0;
  // The HTML of the status page. Throws on failure.
  virtual std::string StatusPage() = 0;
  // True for a function that is answered at once without a wait, from constants or from
  // an answer its store keeps (a read only when that answer has gone): its calls on a
  // session that exists already run on the I/O thread that read them, with no hand-off
  // to a worker and back.
  virtual bool RunsAtOnce(std::string_view /*aMethod*/) const { return false; }

  // Sessions shared with other nodes through one store: a cookie unknown here is looked
  // up in the store before a new session is made, the sessions kept here are confirmed
  // with the store now and then (which records their last calls), and a session idle
  // here asks the store for its last call on any node before it expires.
  virtual bool SharesSessions() const { return false; }
  // The session with this identifier as the shared store keeps it (its values set), or
  // null when the store knows no live session of that identifier. On a worker thread.
  virtual std::shared_ptr<svc::Session> SessionLookUp(std::string_view /*aId*/) { return nullptr; }
  // Records a call now on the sessions aUsed and answers which of aHeld the store no
  // longer keeps (ended on another node). Throws on failure.
  virtual std::vector<std::string> SessionsConfirm(const std::vector<std::string>& /*aHeld*/,
                                                   const std::vector<std::string>& /*aUsed*/) {
    return {};
  }
  // How long ago the last call of the session on any node was; nullopt when the store no
  // longer keeps it. Throws on failure.
  virtual std::optional<std::chrono::milliseconds> SessionIdleFor(std::string_view /*aId*/) { return std::nullopt; }
};

// How often the sessions of a node are confirmed with a shared store (more often when a
// quarter of the session life is shorter).
inline constexpr std::chrono::seconds kSharedSessionConfirmInterval{2};

struct TRpcServerModuleOptions {
  unsigned workers = 10;
  // Workers that calls of one function never take all together, so that a burst of one
  // long call (an administrator's big listing) leaves room for every other call.
  unsigned keptForOthers = 2;
};

struct TDecodedCall;

class TRpcServerModule : public IHttpHandler {
 public:
  explicit TRpcServerModule(IRpcTarget& target, TRpcServerModuleOptions options = {});
  ~TRpcServerModule() override;  // waits for the worker threads

  void HandleRequest(THttpRequest&& request, TResponder responder) override;
  // The JSON error body of the reason.
  THttpResponse Refusal(unsigned aStatus, std::string_view aReason) override;

  // Lets calls through from now on.
  void Open();
  // Answers calls that arrive from now on with kNotServingMessage, without waiting.
  void Suspend() { FServing = false; }
  // Answers calls that arrive from now on with kNotServingMessage and waits for the
  // calls in flight to end (the call of the current thread, if any, excepted). Past
  // `patience` it notes the wait in the debug log and keeps waiting: the stores the
  // calls use must not go away under them.
  void Close(std::chrono::milliseconds patience);
  bool IsOpen() const { return FServing.load(); }
  // Takes every session out and runs their close events together.
  void CloseAllSessions();

  TSessionTable& Sessions() { return FSessions; }
  unsigned WorkerCount() const { return FOptions.workers; }

  // True while the current thread runs a call of this endpoint.
  static bool InCall();

 private:
  class Gate;
  struct CallJob;
  struct RunningCall;

  void HandleCall(THttpRequest&& request, TResponder&& responder);
  // The rest of HandleCall once the call's session is known.
  void CallWithSession(TDecodedCall&& decoded, TSessionTable::Acquired&& acquired, std::string&& peer, bool tls,
                       TResponder&& responder);
  // A cookie this node does not know: the shared store is asked on a worker.
  void LookUpSession(std::string id, TDecodedCall&& decoded, std::string&& peer, bool tls, TResponder&& responder);
  // Closes the sessions idle for their life here whose last call on any node is as old.
  void ExpireSessions(TSessionTable::Clock::time_point now);
  void ConfirmSharedSessions();
  void Dispatch(CallJob&& job);
  void Post(CallJob&& job);
  void Finished(std::size_t lane);
  void RunCall(CallJob& job);
  void StartLater(std::shared_ptr<RunningCall> running);
  void Answer(RunningCall& running, THttpResponse&& response);
  void LeaveCall();
  void RunPing(std::shared_ptr<svc::Session> session, bool tls, TResponder& responder);
  void RunStatusPage(TResponder& responder);
  void ScheduleSweep();
  void Sweep();
  void SendLater(TResponder&& responder, THttpResponse&& response, std::chrono::milliseconds delay);

  IRpcTarget& FTarget;
  const TRpcServerModuleOptions FOptions;
  TSessionTable FSessions;

  std::atomic<bool> FServing{false};
  std::atomic<int> FInFlight{0};
  std::atomic<bool> FDraining{false};
  std::mutex FDrainMutex;
  std::condition_variable FDrained;

  // Calls of one function (by a hash of its name) that run or wait for their turn.
  struct Lane {
    unsigned running = 0;
    std::list<CallJob> waiting;
  };
  static constexpr std::size_t kLanes = 64;
  std::mutex FLaneLock;
  std::array<Lane, kLanes> FLanes;
  unsigned FLaneLimit = 0;

  boost::asio::thread_pool FWorkers;
  // One thread for the session sweep, session openings of "$ping" and the status page:
  // none of them may hold up the I/O threads or wait for a worker.
  boost::asio::io_context FAux;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> FAuxWork;
  boost::asio::steady_timer FSweepTimer;
  std::chrono::steady_clock::time_point FNextConfirm{};  // of the shared sessions; the sweep's
  std::atomic<bool> FStopping{false};
  // The timers of answers that wait; cancelled (and the answers sent) at destruction.
  std::mutex FDelayedLock;
  std::set<boost::asio::steady_timer*> FDelayed;
  std::thread FAuxThread;
};

}  // namespace vlm::host
