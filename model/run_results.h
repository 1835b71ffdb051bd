// How a run result code of a history record counts: as a failure, as a run still going,
// or as a success. Shared by the service (fleet health) and the console (the summary).
#pragma once

namespace vlm {

// The run result of a run that has not ended yet ("Running").
inline constexpr int kRunResultRunning = 4;

// Whether a run result is a failure; with aIncludeUnknown also the codes 0 and 1.
bool IsFailedRunResult(int aRunResult, bool aIncludeUnknown);

}  // namespace vlm
