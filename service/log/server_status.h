// Events of the service ("Server started", a store's failure): LogServerStatus writes
// each to the debug log and hands it on to the status log through a sink. The status
// store sets the sink when it connects; until then, and while the sink says it is not
// active, events go to the debug log only.
#pragma once

#include "model/records.h"

#include <string_view>

namespace vlm {

// Where events go beside the debug log.
class IServerStatusSink {
 public:
  virtual ~IServerStatusSink() = default;
  // Whether the sink takes events now.
  virtual bool Active() = 0;
  // Keeps one event; may throw (the failure is noted in the debug log).
  virtual void Add(EStatusLevels aLevel, std::string_view aMessage) = 0;
};

// Sets the sink; null sets none. The sink must stay alive for as long as events may come.
void SetServerStatusSink(IServerStatusSink* aSink);

// Logs an event of the service: always to the debug log at aLevel, and to the sink unless
// aDebugOnly is set or no active sink is set. Never raises: an event the sink cannot take
// is noted in the debug log.
void LogServerStatus(EStatusLevels aLevel, std::string_view aMessage, bool aDebugOnly = false);

}  // namespace vlm
