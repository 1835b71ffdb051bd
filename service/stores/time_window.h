// The recent time windows of the history and status queries: "the last N seconds,
// minutes, hours or days", as Julian day numbers in UTC.
#pragma once

#include <cstdint>
#include <string>

#include "common/datetime.h"
#include "model/records.h"

namespace vlm {

struct TTimeWindow {
  double StartJulian = 0;  // now minus the offset, in UTC
  double EndJulian = 0;    // now, in UTC
};

// The window from aLocalNow minus aTimeOffset units of aTimeType up to aLocalNow, both
// converted to UTC. Raises std::invalid_argument for a unit outside ETL_Seconds to
// ETL_Days or an offset too large to count in that unit.
TTimeWindow RecentWindow(std::int64_t aTimeOffset, ETimeLevel aTimeType, TDateTime aLocalNow);
inline TTimeWindow RecentWindow(std::int64_t aTimeOffset, ETimeLevel aTimeType) {
  return RecentWindow(aTimeOffset, aTimeType, Now());
}

// "seconds", "minutes", "hours" or "days" (the modifiers of SQLite's date functions);
// raises std::invalid_argument for any other value.
const char* TimeUnitWord(ETimeLevel aTimeType);

// A Julian day number as SQL text: "." as the decimal point, no thousands separators,
// and as many digits as it takes to read back the same number (15 digits would round
// a window's end by up to half a millisecond and miss a row written just before).
std::string FormatJulian(double aJulian);

}  // namespace vlm
