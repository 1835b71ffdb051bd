/*
 * Turns an offset such as "the last 90 minutes" into a window of Julian day numbers in UTC, and
 * supplies the unit words and number texts that the stores put into their SQL. Unknown units and
 * offsets too large to compute raise std::invalid_argument.
 */
#include "service/stores/time_window.h"

#include <fmt/format.h>

#include <limits>
#include <stdexcept>

namespace vlm {
namespace {

[[noreturn]] void InvalidTimeType(ETimeLevel aTimeType) {
  throw std::invalid_argument(fmt::format("Invalid time unit: {}", static_cast<int>(aTimeType)));
}

}  // namespace

TTimeWindow RecentWindow(std::int64_t aTimeOffset, ETimeLevel aTimeType, TDateTime aLocalNow) {
  // The offset in days; each unit counted the way the history and status listings always
  // counted it (milliseconds, seconds, minutes, or whole hours for days).
  double offsetDays = 0;
  // Bounds the offset so that the largest factor below, 1000, cannot overflow 64 bits.
  constexpr std::int64_t kMaxOffset = std::numeric_limits<std::int64_t>::max() / 1000;
  if (aTimeOffset > kMaxOffset || aTimeOffset < -kMaxOffset)
    throw std::invalid_argument(fmt::format("Time offset out of range: {}", aTimeOffset));
  switch (aTimeType) {
    case ETL_Seconds:
      offsetDays = static_cast<double>(aTimeOffset * 1000) / 86400000.0;
      break;
    // For example, 90 minutes give 5400 / 86400 = 0.0625 days.
    case ETL_Minutes:
      offsetDays = static_cast<double>(aTimeOffset * 60) / 86400.0;
      break;
    case ETL_Hours:
      offsetDays = static_cast<double>(aTimeOffset * 60) / 1440.0;
      break;
    case ETL_Days: {
      const std::int64_t hours = aTimeOffset * 24;
      // Hours have to fit 32 bits, so 89478485 days (2147483640 hours) is the largest offset
      // accepted.
      if (hours > std::numeric_limits<std::int32_t>::max() || hours < std::numeric_limits<std::int32_t>::min())
        throw std::invalid_argument(fmt::format("Time offset out of range: {} days", aTimeOffset));
      offsetDays = static_cast<double>(hours) / 24.0;
      break;
    }
    default:
      InvalidTimeType(aTimeType);
  }
  TTimeWindow window;
  window.EndJulian = DateTimeToJulian(LocalToUTC(aLocalNow));
  // The offset is taken off in local time and each end is converted to UTC on its own. A negative
  // offset puts the start after the end.
  window.StartJulian = DateTimeToJulian(LocalToUTC(aLocalNow - offsetDays));
  return window;
}

const char* TimeUnitWord(ETimeLevel aTimeType) {
  switch (aTimeType) {
    case ETL_Seconds:
      return "seconds";
    case ETL_Minutes:
      return "minutes";
    case ETL_Hours:
      return "hours";
    case ETL_Days:
      return "days";
  }
  InvalidTimeType(aTimeType);
}

// The shortest text that reads back as the same double, so no precision is lost in the SQL.
std::string FormatJulian(double aJulian) { return fmt::format("{}", aJulian); }

}  // namespace vlm
