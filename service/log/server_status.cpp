/*
 * Writes an event to the debug log before offering it to the sink held in one atomic pointer, so a
 * sink that throws loses just its own copy.
 */
#include "service/log/server_status.h"

#include "common/exception_name.h"
#include "service/log/debug_log.h"

#include <fmt/format.h>

#include <atomic>
#include <exception>

namespace vlm {

namespace {

std::atomic<IServerStatusSink*> gSink{nullptr};

}  // namespace

// The release store pairs with the acquire load in LogServerStatus: a thread that sees the new
// pointer also sees the sink as it was built.
void SetServerStatusSink(IServerStatusSink* aSink) { gSink.store(aSink, std::memory_order_release); }

void LogServerStatus(EStatusLevels aLevel, std::string_view aMessage, bool aDebugOnly) {
  WriteDebugLine(aLevel, aMessage);
  if (aDebugOnly) return;
  IServerStatusSink* sink = gSink.load(std::memory_order_acquire);
  if (sink == nullptr || !sink->Active()) return;
  try {
    sink->Add(aLevel, aMessage);
  } catch (const std::exception& e) {
    // Logging never fails its caller; the reason stays in the debug log.
    WriteDebugLine(ESL_Error, fmt::format("LogServerStatus: {} ({})", e.what(), ExceptionClassName(e)));
  } catch (...) {
    WriteDebugLine(ESL_Error, "LogServerStatus: unknown failure");
  }
}

}  // namespace vlm
