/*
 * Turns each remote call into running counts. A TCallMeter looks up its slot when it is made,
 * learns the outcome through Succeeded or Failed, and its destructor passes both with the elapsed
 * time to CountCall on the one ServiceMetrics object. The figures of a call are added one after
 * another, so a reader can catch them between two additions.
 */
#include "service/log/service_metrics.h"

#include "model/errors.h"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace vlm::metrics {

std::string_view CallOutcomeName(CallOutcome aOutcome) {
  switch (aOutcome) {
    case CallOutcome::Success:
      return "success";
    case CallOutcome::Refused:
      return "refused";
    case CallOutcome::Error:
      break;
  }
  return "error";
}

std::size_t FunctionSlot(std::string_view aName) {
  // Built once, on the first call, and only read afterwards, so lookups need no lock.
  static const auto slots = [] {
    std::unordered_map<std::string_view, std::size_t> map;
    for (std::size_t i = 0; i < wire::kFunctions.size(); ++i) map.emplace(wire::kFunctions[i].name, i);
    return map;
  }();
  auto it = slots.find(aName);
  return it == slots.end() ? kUnknownFunctionSlot : it->second;
}

std::string_view FunctionSlotName(std::size_t aSlot) {
  return aSlot < wire::kFunctions.size() ? wire::kFunctions[aSlot].name : std::string_view("unknown");
}

void TServiceMetrics::CountCall(std::size_t aSlot, CallOutcome aOutcome, std::chrono::nanoseconds aDuration) {
  // An index past the end counts as unknown instead of writing outside the array.
  auto& figures = calls[std::min(aSlot, kUnknownFunctionSlot)];
  figures.outcomes[static_cast<std::size_t>(aOutcome)].fetch_add(1, std::memory_order_relaxed);
  const double seconds = std::chrono::duration<double>(aDuration).count();
  // Finds the first bound not below the duration: 0.003 s gives index 3 (0.005), exactly 1 s gives
  // 10, and 12 s gives 14, the extra bucket.
  const auto bucket =
      static_cast<std::size_t>(std::lower_bound(kCallDurationBuckets.begin(), kCallDurationBuckets.end(), seconds) -
                               kCallDurationBuckets.begin());
  figures.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  // A negative duration adds zero; cast to unsigned it would add an enormous number.
  figures.nanoseconds.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(aDuration.count(), 0)),
                                std::memory_order_relaxed);
}

TServiceMetrics& ServiceMetrics() {
  static TServiceMetrics metrics;
  return metrics;
}

void StampNow(std::atomic<std::int64_t>& aTime) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  aTime.store(now.count(), std::memory_order_relaxed);
}

TCallMeter::~TCallMeter() { ServiceMetrics().CountCall(FSlot, FOutcome, std::chrono::steady_clock::now() - FStart); }

void TCallMeter::Failed(const std::exception& aError) {
  const bool refused = dynamic_cast<const EVLMNotLoggedIn*>(&aError) != nullptr ||
                       dynamic_cast<const EVLMAdminOnly*>(&aError) != nullptr;
  FOutcome = refused ? CallOutcome::Refused : CallOutcome::Error;
}

}  // namespace vlm::metrics
