#include "common/datetime.h"

#include <locale.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "common/text.h"

namespace vlm {

namespace {

constexpr int64_t kUnixEpochDay = 25569;             // 1970-01-01 as a day number
constexpr int64_t kBlockMs = 15 * 60 * 1000;         // zone offsets change on quarter hours
constexpr double kMaxDateTimeExclusive = 2958466.0;  // 10000-01-01 00:00

// Rounds towards negative infinity, where plain division rounds towards zero. Times before 1970
// need this: FloorDiv(-1, 1000) is -1, the second that contains that millisecond, while -1 / 1000
// is 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts the year from March, so that January and February belong to the year before and the
  // leap day falls at the very end.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0. March 1 gives 2 / 5 + 0 = 0, and April 1 gives 155 / 5 +
  // 0 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 Gregorian years have 146097 days; 719468 is the distance from 0000-03-01 to 1970-01-01, so
  // the epoch day comes out as 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil, with the same shift to March-based years; both must use the same
// constants to round-trip.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365, so that the last day of a leap year is not
  // counted into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

// Offset from UTC (seconds) of the machine's zone at a UTC instant.
int64_t ZoneOffsetAt(int64_t utcSec) {
  const time_t t = static_cast<time_t>(utcSec);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return 0;
  return tm.tm_gmtoff;
}

// The offset that turns a local wall-clock time into UTC. A repeated local time is
// its first occurrence; a skipped one is moved forward by the gap.
int64_t LocalOffsetSec(int64_t localSec) {
  // Looks a day back, and below a day ahead, for the offsets on either side of a nearby change. An
  // offset is right if the instant it yields really has it. Take a change from +1 h to +2 h at
  // 02:00 local: 02:30 fits neither, so the earlier +1 h is used, giving 01:30 UTC, which a clock
  // shows as 03:30. When an hour repeats, the earlier offset is tried first and fits, which
  // selects the first occurrence.
  const int64_t before = ZoneOffsetAt(localSec - 86400);
  if (ZoneOffsetAt(localSec - before) == before) return before;
  const int64_t after = ZoneOffsetAt(localSec + 86400);
  if (after != before && ZoneOffsetAt(localSec - after) == after) return after;
  return before;
}

int64_t LocalOffsetMs(int64_t localMs) { return LocalOffsetSec(FloorDiv(localMs, 1000)) * 1000; }

std::tm ToTm(TDateTime t) {
  const DateTimeParts p = DecodeDateTime(t);
  std::tm tm{};
  tm.tm_year = p.year - 1900;
  tm.tm_mon = p.month - 1;
  tm.tm_mday = p.day;
  tm.tm_hour = p.hour;
  tm.tm_min = p.minute;
  tm.tm_sec = p.second;
  // The tm structure counts weekdays from Sunday = 0, one less than dayOfWeek. Weekday and day of
  // the year are filled in here because strftime reads them as given and does not derive them from
  // the date.
  tm.tm_wday = p.dayOfWeek - 1;
  tm.tm_yday = static_cast<int>(DaysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day)) -
                                DaysFromCivil(p.year, 1, 1));
  tm.tm_isdst = -1;
  return tm;
}

locale_t TimeLocale() {
  // Created once, on first use, and kept for the life of the process, so later changes to the
  // environment's locale have no effect. An unusable environment locale falls back to "C".
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
    return l ? l : newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return loc;
}

// Reads exactly `n` digits at text[pos].
bool ReadDigits(std::string_view text, size_t& pos, size_t n, int& out) {
  // Callers must keep pos within the text, or this unsigned subtraction would wrap. On failure
  // both pos and out stay unchanged.
  if (text.size() - pos < n) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

}  // namespace

int64_t DateTimeToUnixMs(TDateTime t) {
  // Written as a negated comparison so that NaN is caught too; NaN becomes 0 (1899-12-30), and
  // values that are too small become the minimum.
  if (!(t >= kMinDateTime)) t = std::isnan(t) ? 0 : kMinDateTime;
  if (t >= kMaxDateTimeExclusive) t = kMaxDateTimeExclusive - 1.0 / kMsPerDay;
  const double day = std::trunc(t);
  // Below zero the whole part counts backwards but the fraction still counts forwards: -1.25 is
  // day -1 at 06:00, that is 1899-12-29 06:00, not six hours before that day.
  const double frac = std::fabs(t - day);  // the time of day, also for days before 1899-12-30
  return (static_cast<int64_t>(day) - kUnixEpochDay) * kMsPerDay + std::llround(frac * kMsPerDay);
}

TDateTime UnixMsToDateTime(int64_t ms) {
  const int64_t days = FloorDiv(ms, kMsPerDay);
  const double frac = static_cast<double>(ms - days * kMsPerDay) / kMsPerDay;
  const double day = static_cast<double>(days + kUnixEpochDay);
  // Mirrors the rule in DateTimeToUnixMs: for a negative day the time is subtracted, so day -1 at
  // 06:00 becomes -1.25.
  return day >= 0 ? day + frac : day - frac;
}

TDateTime NowUTC() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return UnixMsToDateTime(static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

TDateTime Now() { return UTCToLocal(NowUTC()); }

int64_t LocalToEpochMs(TDateTime local) {
  // The wall-clock value is first read as if it were UTC; taking the zone offset off then gives
  // the true instant.
  const int64_t ms = DateTimeToUnixMs(local);
  return ms - LocalOffsetMs(ms);
}

TDateTime EpochMsToLocal(int64_t ms) { return UnixMsToDateTime(ms + ZoneOffsetAt(FloorDiv(ms, 1000)) * 1000); }

TDateTime LocalToUTC(TDateTime local) { return UnixMsToDateTime(LocalToEpochMs(local)); }

TDateTime UTCToLocal(TDateTime utc) { return EpochMsToLocal(DateTimeToUnixMs(utc)); }

int64_t TLocalToUTCCache::LocalToEpochMs(TDateTime local) {
  const int64_t ms = DateTimeToUnixMs(local);
  const int64_t block = FloorDiv(ms, kBlockMs);
  for (int i = 0; i < kBlocks; ++i)
    if (FBlocks[i] == block) return ms - FOffsetsMs[i];
  const int64_t offset = LocalOffsetMs(ms);
  // Remember the offset only where the whole quarter hour has it.
  if (LocalOffsetMs(block * kBlockMs) == offset && LocalOffsetMs(block * kBlockMs + kBlockMs - 1) == offset) {
    FBlocks[FNext] = block;
    FOffsetsMs[FNext] = offset;
    FNext = (FNext + 1) % kBlocks;
  }
  return ms - offset;
}

TDateTime EncodeDateTime(int y, int mo, int d, int h, int mi, int s, int ms) {
  if (y < 1 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo) || h < 0 || h > 23 || mi < 0 ||
      mi > 59 || s < 0 || s > 59 || ms < 0 || ms > 999)
    throw std::invalid_argument("Invalid date or time");
  const double date =
      static_cast<double>(DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) + kUnixEpochDay);
  const double time = static_cast<double>(((h * 60 + mi) * 60 + s) * 1000 + ms) / kMsPerDay;
  // Same sign rule as in UnixMsToDateTime: before day 0 the time of day moves the value away from
  // zero.
  return date >= 0 ? date + time : date - time;
}

DateTimeParts DecodeDateTime(TDateTime t) {
  // Rounding to whole milliseconds before splitting lets a carry reach every field, so a fraction
  // just short of a full minute cannot show up as second 60.
  const int64_t ms = DateTimeToUnixMs(t);
  const int64_t days = FloorDiv(ms, kMsPerDay);
  int64_t rest = ms - days * kMsPerDay;
  DateTimeParts p{};
  CivilFromDays(days, p.year, p.month, p.day);
  p.msec = static_cast<int>(rest % 1000);
  rest /= 1000;
  p.second = static_cast<int>(rest % 60);
  rest /= 60;
  p.minute = static_cast<int>(rest % 60);
  p.hour = static_cast<int>(rest / 60);
  const int64_t sinceSunday = days + 4;  // 1970-01-01 was a Thursday
  // The floor-based remainder stays within 0..6 for days before 1970 as well. For 1970-01-01, days
  // is 0, sinceSunday is 4 and the result is 5, Thursday.
  p.dayOfWeek = static_cast<int>(sinceSunday - FloorDiv(sinceSunday, 7) * 7) + 1;
  return p;
}

std::string FormatISO8601UTC(TDateTime local) {
  const int64_t ms = LocalToEpochMs(local);
  // Cuts to the second by flooring, which goes back in time before 1970 too.
  const DateTimeParts p = DecodeDateTime(UnixMsToDateTime(FloorDiv(ms, 1000) * 1000));
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", p.year, p.month, p.day, p.hour, p.minute, p.second);
  return buf;
}

std::optional<TDateTime> ParseISO8601ToLocal(std::string_view text) {
  text = Trim(text);
  size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!ReadDigits(text, pos, 4, y)) return std::nullopt;
  // A dash after the year selects the form "2024-03-05" and makes the second dash mandatory;
  // without it the date must read "20240305".
  const bool extended = pos < text.size() && text[pos] == '-';
  if (extended) ++pos;
  if (!ReadDigits(text, pos, 2, mo)) return std::nullopt;
  if (extended && (pos >= text.size() || text[pos++] != '-')) return std::nullopt;
  if (!ReadDigits(text, pos, 2, d)) return std::nullopt;
  // The month is checked before DaysInMonth, which uses it as an array index.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo)) return std::nullopt;
  int64_t fracMs = 0;
  if (pos < text.size() && (text[pos] == 'T' || text[pos] == 't' || text[pos] == ' ')) {
    ++pos;
    if (!ReadDigits(text, pos, 2, h)) return std::nullopt;
    const bool ext = pos < text.size() && text[pos] == ':';
    if (ext) ++pos;
    if (!ReadDigits(text, pos, 2, mi)) return std::nullopt;
    // Seconds are optional. In the form without colons only a digit starts them, so a zone sign
    // directly after the minutes is left for the zone step.
    if (pos < text.size() && (ext ? text[pos] == ':' : (text[pos] >= '0' && text[pos] <= '9'))) {
      if (ext) ++pos;
      if (!ReadDigits(text, pos, 2, s)) return std::nullopt;
      if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        const size_t start = pos;
        // Digits beyond the third still count towards rounding: ".9996" sums to 999.6 and becomes
        // 1000 ms, which carries into the next second when added to ms.
        double scale = 100.0, fraction = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
          fraction += (text[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
        if (pos == start) return std::nullopt;
        fracMs = std::llround(fraction);
      }
    }
    // 24:00:00 is accepted as the end of the day; its 86400 seconds lead to midnight of the
    // following date.
    const bool endOfDay = h == 24 && mi == 0 && s == 0 && fracMs == 0;
    if ((h > 23 && !endOfDay) || mi > 59 || s > 59) return std::nullopt;
  }
  int64_t ms =
      (DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + (h * 60 + mi) * 60 + s) * 1000 +
      fracMs;
  bool zoned = false;
  if (pos < text.size()) {
    const char c = text[pos];
    if (c == 'Z' || c == 'z') {
      ++pos;
      zoned = true;
    } else if (c == '+' || c == '-') {
      ++pos;
      int oh = 0, om = 0;
      if (!ReadDigits(text, pos, 2, oh)) return std::nullopt;
      if (pos < text.size() && text[pos] == ':') {
        ++pos;
        if (!ReadDigits(text, pos, 2, om)) return std::nullopt;
      } else if (pos < text.size() && !ReadDigits(text, pos, 2, om)) {
        return std::nullopt;
      }
      if (oh > 14 || om > 59) return std::nullopt;
      const int64_t offMs = (oh * 60 + om) * 60000LL;
      // A positive offset is ahead of UTC and is therefore subtracted: 14:00+02:00 is 12:00 UTC.
      ms += c == '+' ? -offMs : offMs;
      zoned = true;
    }
  }
  // Leftover characters reject the whole text. A zoned value is an instant and still needs
  // converting to local time; an unzoned one is already local.
  if (pos != text.size()) return std::nullopt;
  return zoned ? EpochMsToLocal(ms) : UnixMsToDateTime(ms);
}

std::string FormatLocaleDateTime(TDateTime local) {
  const std::tm tm = ToTm(local);
  char buf[128];
  // strftime_l returns 0 when the result does not fit, which gives an empty string.
  const size_t n = strftime_l(buf, sizeof buf, "%x %X", &tm, TimeLocale());
  return std::string(buf, n);
}

std::optional<TDateTime> ParseLocaleDateTime(std::string_view text) {
  const std::string s(Trim(text));
  std::tm tm{};
  tm.tm_isdst = -1;
  const char* end = strptime_l(s.c_str(), "%x %X", &tm, TimeLocale());
  if (!end || *end != '\0') return std::nullopt;
  try {
    // Day and month combinations such as February 30 are caught by EncodeDateTime, whose exception
    // becomes nullopt. A leap second is stored as 59, since EncodeDateTime refuses 60.
    return EncodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                          tm.tm_sec > 59 ? 59 : tm.tm_sec);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

}  // namespace vlm
