#pragma once

#include "common/datetime.h"
#include "model/records.h"
#include "model/wrappers.h"

#include <QString>

#include <cstdint>
#include <functional>

namespace vlm {

class IConsoleClient;
class TConsoleSettings;

// How many entries the summary asks for at most.
inline constexpr int64_t kStatusSummaryLimit = 10000;

// Adds one line to the status list: a text and a severity (0 information, 1 warning,
// 2 error); the empty text is a separator line.
using TAddConsoleLine = std::function<void(const QString& aText, int aSeverity)>;

// The time window since the last look: the seconds since then plus one, or the last
// 7 days when there was no last look (a time not greater than 1).
struct TStatusWindow {
  int64_t Offset = 7;
  ETimeLevel Unit = ETL_Days;
};
TStatusWindow StatusWindowSince(TDateTime aLastLook, TDateTime aNow);

// The level text and icon of a status entry.
QString StatusLevelText(int aLevel);
int StatusLevelIcon(int aLevel);

// The lines of the summary for what the service returned. A listing of exactly
// limit + 1 entries whose last one carries the limit marker is shown without it.
void AddStatusLines(const StatusArray& aStatus, TDateTime aLastLook, const TAddConsoleLine& aAdd);
void AddHistoryLines(const HistoryArray& aHistory, TDateTime aLastLook, const TAddConsoleLine& aAdd);
// The line of the fleet's health: how many computer and profile pairs are failing,
// overdue or anomalous of all pairs ("Fleet health: 3 failing, 1 anomalous of 120"), or
// that all are well; an error when one fails, a warning when one is overdue or anomalous.
void AddFleetHealthLine(const FleetHealthArray& aHealth, const TAddConsoleLine& aAdd);

// The whole summary: status warnings and errors and failed runs since the last look
// at this service, which moves to now when the status query succeeds, then the fleet's
// health. A query that fails adds its error and the summary goes on.
void RefreshStatusSummary(IConsoleClient& aService, TConsoleSettings& aSettings, TDateTime aNow,
                          const TAddConsoleLine& aAdd);

}  // namespace vlm
