// Date-time values of the system: a double counting days since 1899-12-30 00:00,
// the fraction being the time of day. Local/UTC conversions follow the machine's
// time-zone rules (TZ / the system zone), daylight saving included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vlm {

using TDateTime = double;  // days since 1899-12-30 00:00, fraction = time of day

inline constexpr TDateTime kMinDateTime = -657434.0;   // 0100-01-01 00:00
inline constexpr double kJulianOffset = 2415018.5;     // TDateTime -> Julian day number
inline constexpr double kUnixEpochDateTime = 25569.0;  // 1970-01-01 00:00
inline constexpr int64_t kMsPerDay = 86400000;

TDateTime Now();  // local time
TDateTime NowUTC();

// Local wall-clock time -> UTC by the zone rules for that date. A local time that
// occurs twice (the hour repeated when daylight saving ends) is taken as its first
// occurrence; a local time that does not exist (the hour skipped when it begins) is
// moved forward by the length of the gap, as a wall clock would show it.
TDateTime LocalToUTC(TDateTime local);
TDateTime UTCToLocal(TDateTime utc);

// The JSON form: milliseconds since 1970-01-01 00:00 UTC, rounded to the nearest ms.
int64_t LocalToEpochMs(TDateTime local);
TDateTime EpochMsToLocal(int64_t ms);

// Without any zone conversion (the value read as UTC).
int64_t DateTimeToUnixMs(TDateTime t);
TDateTime UnixMsToDateTime(int64_t ms);

inline double DateTimeToJulian(TDateTime t) { return t + kJulianOffset; }
inline TDateTime JulianToDateTime(double j) { return j - kJulianOffset; }

// Throws std::invalid_argument for a date or time out of range.
TDateTime EncodeDateTime(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0);

struct DateTimeParts {
  int year, month, day, hour, minute, second, msec, dayOfWeek;  // dayOfWeek 1 = Sunday .. 7 = Saturday
};
DateTimeParts DecodeDateTime(TDateTime t);

std::string FormatISO8601UTC(TDateTime local);  // "2024-03-05T14:07:00Z", seconds truncated
// ISO 8601 / XML-Schema date-time -> local time. A text without zone designator is
// local time; "Z" or "+hh:mm" converts from that offset.
std::optional<TDateTime> ParseISO8601ToLocal(std::string_view text);

// The locale's short date + long time (LC_TIME of the environment; strftime "%x %X").
std::string FormatLocaleDateTime(TDateTime local);
std::optional<TDateTime> ParseLocaleDateTime(std::string_view text);

// Local -> UTC conversions repeated many times over nearby dates (writing a list of
// records): remembers the zone offsets of the last few quarter hours it resolved (a
// record's times lie in a few of them: a run's start, a time not set). Belongs to one
// thread; create one per batch so that a changed zone is seen by the next one.
class TLocalToUTCCache {
 public:
  int64_t LocalToEpochMs(TDateTime local);

 private:
  static constexpr int kBlocks = 4;
  int64_t FBlocks[kBlocks] = {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN};
  int64_t FOffsetsMs[kBlocks] = {};
  int FNext = 0;  // the entry the next block resolved replaces
};

}  // namespace vlm
