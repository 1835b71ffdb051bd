#include "model/run_results.h"

#include <algorithm>
#include <array>

namespace vlm {

namespace {

// Run results that count as failures; 0 and 1 only when asked for.
constexpr std::array<int, 26> kFailedRunResults = {5,  6,  7,  9,  10, 12, 13, 15, 16, 17, 18, 19, 20,
                                                   21, 22, 23, 24, 25, 26, 27, 28, 30, 31, 32, 33, 34};

}  // namespace

bool IsFailedRunResult(int aRunResult, bool aIncludeUnknown) {
  if (aRunResult == 0 || aRunResult == 1) return aIncludeUnknown;
  return std::find(kFailedRunResults.begin(), kFailedRunResults.end(), aRunResult) != kFailedRunResults.end();
}

}  // namespace vlm
