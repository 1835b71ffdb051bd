// The service's figures for monitoring (served as GET /metrics by the host): calls by
// function and outcome with their durations, logins, lockouts, history rows added, debug
// log writes and the times of the last successful pruning and backup.
//
// Every figure is a relaxed atomic, so that counting costs a call nothing it would
// notice; the per-function figures sit in an array indexed by the function's place in
// the wire contract, with one more slot for names the contract does not know. The
// figures live as long as the process and start at zero with it.
#pragma once

#include "model/wire_contract.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

namespace vlm::metrics {

// How a call ended: answered with a result, refused for want of a login or of the
// administrator's role, or answered with any other error.
enum class CallOutcome : std::size_t { Success, Refused, Error };
inline constexpr std::size_t kCallOutcomes = 3;
std::string_view CallOutcomeName(CallOutcome aOutcome);

// Upper bounds (seconds) of the buckets of the call duration histogram.
inline constexpr std::array<double, 14> kCallDurationBuckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                             0.1,    0.25,  0.5,    1,     2.5,  5,     10};

// Slots of the per-function figures: one per function of the contract, then "unknown".
inline constexpr std::size_t kUnknownFunctionSlot = wire::kFunctions.size();
inline constexpr std::size_t kFunctionSlots = kUnknownFunctionSlot + 1;
// The slot of a function name (exact spelling); kUnknownFunctionSlot for any other name.
std::size_t FunctionSlot(std::string_view aName);
// The name a slot is reported under.
std::string_view FunctionSlotName(std::size_t aSlot);

struct TCallFigures {
  std::array<std::atomic<std::uint64_t>, kCallOutcomes> outcomes{};
  // Calls per bucket (not cumulative); the last one is above the highest bound.
  std::array<std::atomic<std::uint64_t>, kCallDurationBuckets.size() + 1> buckets{};
  std::atomic<std::uint64_t> nanoseconds{0};
};

struct TServiceMetrics {
  std::array<TCallFigures, kFunctionSlots> calls;
  std::atomic<std::uint64_t> logins{0};        // successful logins (Login, LoginEx, an agent's Verify)
  std::atomic<std::uint64_t> failedLogins{0};  // logins with a wrong user name or password
  std::atomic<std::uint64_t> lockouts{0};      // user names locked out from an address
  std::atomic<std::uint64_t> historyRowsAdded{0};
  std::atomic<std::uint64_t> debugLogWrites{0};  // lines written to debug2.txt
  // Unix times (seconds) of the last pruning and full backup that succeeded; 0: none yet.
  std::atomic<std::int64_t> lastPruneSuccess{0};
  std::atomic<std::int64_t> lastBackupSuccess{0};

  void CountCall(std::size_t aSlot, CallOutcome aOutcome, std::chrono::nanoseconds aDuration);
};

// The figures of this process.
TServiceMetrics& ServiceMetrics();

// Adds one to a counter of the figures.
inline void Count(std::atomic<std::uint64_t>& aCounter) { aCounter.fetch_add(1, std::memory_order_relaxed); }
// Sets a time of the figures to now.
void StampNow(std::atomic<std::int64_t>& aTime);

// Counts one call of a remote function: made when the call starts, told how it ended;
// a meter that was told nothing counts an error.
class TCallMeter {
 public:
  explicit TCallMeter(std::string_view aMethod)
      : FSlot(FunctionSlot(aMethod)), FStart(std::chrono::steady_clock::now()) {}
  ~TCallMeter();
  TCallMeter(const TCallMeter&) = delete;
  TCallMeter& operator=(const TCallMeter&) = delete;

  void Succeeded() { FOutcome = CallOutcome::Success; }
  // A refusal for want of a login or of the role counts as refused, anything else as an error.
  void Failed(const std::exception& aError);

 private:
  std::size_t FSlot;
  std::chrono::steady_clock::time_point FStart;
  CallOutcome FOutcome = CallOutcome::Error;
};

}  // namespace vlm::metrics
