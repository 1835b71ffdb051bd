/*
 * Checks the date arithmetic of common/datetime.h against known values: day counts, Julian
 * numbers, local time to UTC and back, ISO 8601 text and locale text. Times are doubles, with
 * whole days counted from 1899-12-30 and the time of day as the fraction. Tests whose results
 * depend on the zone hold a ScopedTZ while they convert, because the zone is state of the whole
 * process. Expected values are built with EncodeDateTime, so the first test, which pins that
 * function to plain numbers, underpins the later ones.
 */
#include "common/datetime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace vlm {
namespace {

// Sets the process's zone for one test and restores the previous one.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    // FHadOld keeps a variable that was set but empty apart from one that was not set.
    if (const char* old = std::getenv("TZ")) FOld = old, FHadOld = true;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ now; not every conversion function rereads the
    // variable by itself.
    tzset();
  }
  ~ScopedTZ() {
    if (FHadOld)
      setenv("TZ", FOld.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string FOld;
  bool FHadOld = false;
};

// One millisecond as a fraction of a day. Comparisons allow half of it, so two times pass only
// when they agree to the millisecond, while rounding in the double, well under a microsecond for
// present-day dates, does no harm.
constexpr double kOneMs = 1.0 / 86400000.0;

TEST(DateTime, EncodeDecodeKnownDays) {
  EXPECT_EQ(EncodeDateTime(1899, 12, 30), 0.0);
  EXPECT_EQ(EncodeDateTime(1900, 1, 1), 2.0);
  EXPECT_EQ(EncodeDateTime(2024, 3, 5), 45356.0);
  EXPECT_EQ(EncodeDateTime(100, 1, 1), kMinDateTime);
  EXPECT_DOUBLE_EQ(EncodeDateTime(2024, 3, 5, 18), 45356.75);
  // Before 1899-12-30 the fraction is still the time of day, counted away from zero.
  EXPECT_DOUBLE_EQ(EncodeDateTime(1899, 12, 29, 6), -1.25);

  // A leap day with a fraction that a double cannot hold exactly: decoding must still yield 999
  // and not slip to 998.
  const DateTimeParts p = DecodeDateTime(EncodeDateTime(2024, 2, 29, 23, 59, 58, 999));
  EXPECT_EQ(p.year, 2024);
  EXPECT_EQ(p.month, 2);
  EXPECT_EQ(p.day, 29);
  EXPECT_EQ(p.hour, 23);
  EXPECT_EQ(p.minute, 59);
  EXPECT_EQ(p.second, 58);
  EXPECT_EQ(p.msec, 999);
  EXPECT_EQ(p.dayOfWeek, 5);                                           // a Thursday
  EXPECT_EQ(DecodeDateTime(EncodeDateTime(2024, 3, 3)).dayOfWeek, 1);  // Sunday
  EXPECT_EQ(DecodeDateTime(EncodeDateTime(2024, 3, 9)).dayOfWeek, 7);  // Saturday
  // The whole part -1 is 29 December and the 0.25 after it is 06:00. Rounding down to -2 with 0.75
  // left over would wrongly give 18:00 on the 28th.
  const DateTimeParts q = DecodeDateTime(-1.25);
  EXPECT_EQ(q.year * 10000 + q.month * 100 + q.day, 18991229);
  EXPECT_EQ(q.hour, 6);

  EXPECT_THROW(EncodeDateTime(2023, 2, 29), std::invalid_argument);
  EXPECT_THROW(EncodeDateTime(2024, 13, 1), std::invalid_argument);
  // Hour 24 is refused here, although the ISO 8601 reader accepts "24:00:00" as the next midnight.
  EXPECT_THROW(EncodeDateTime(2024, 1, 1, 24), std::invalid_argument);
}

TEST(DateTime, JulianNumbers) {
  // Julian days begin at noon, so a midnight ends in .5. Noon on 2000-01-01 is day 36526.5, and
  // 2415018.5 + 36526.5 = 2451545.0.
  EXPECT_EQ(DateTimeToJulian(0.0), 2415018.5);
  EXPECT_EQ(DateTimeToJulian(EncodeDateTime(2000, 1, 1, 12)), 2451545.0);  // J2000.0
  EXPECT_EQ(JulianToDateTime(2451545.0), EncodeDateTime(2000, 1, 1, 12));
}

struct ZoneCase {
  const char* name;
  TDateTime local;
  TDateTime utc;
};

// Europe/Berlin: daylight saving from 2024-03-31 02:00 local to 2024-10-27 03:00 local.
TEST(DateTime, LocalToUTCAcrossDaylightSavingChanges) {
  ScopedTZ tz("Europe/Berlin");
  // Berlin is UTC+1 in winter and UTC+2 in summer. The skipped 02:30 is converted with the winter
  // offset, giving 01:30 UTC, which a clock there shows as 03:30. The repeated 02:30 takes the
  // summer offset, giving 00:30 UTC.
  const ZoneCase cases[] = {
      {"winter", EncodeDateTime(2024, 1, 15, 12), EncodeDateTime(2024, 1, 15, 11)},
      {"summer", EncodeDateTime(2024, 7, 1, 12), EncodeDateTime(2024, 7, 1, 10)},
      {"last second before the gap", EncodeDateTime(2024, 3, 31, 1, 59, 59), EncodeDateTime(2024, 3, 31, 0, 59, 59)},
      {"skipped hour moves forward", EncodeDateTime(2024, 3, 31, 2, 30), EncodeDateTime(2024, 3, 31, 1, 30)},
      {"first summer hour", EncodeDateTime(2024, 3, 31, 3), EncodeDateTime(2024, 3, 31, 1)},
      {"repeated hour is its first occurrence", EncodeDateTime(2024, 10, 27, 2, 30),
       EncodeDateTime(2024, 10, 27, 0, 30)},
      {"after the repeated hour", EncodeDateTime(2024, 10, 27, 3), EncodeDateTime(2024, 10, 27, 2)},
      {"the day after", EncodeDateTime(2024, 10, 28, 0, 30), EncodeDateTime(2024, 10, 27, 23, 30)},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(LocalToUTC(c.local), c.utc, kOneMs / 2) << c.name;
    EXPECT_EQ(LocalToEpochMs(c.local), DateTimeToUnixMs(c.utc)) << c.name;
    // A new cache for each case: the first call finds it empty, the second repeats the same time
    // and must give the same answer.
    TLocalToUTCCache cache;
    EXPECT_EQ(cache.LocalToEpochMs(c.local), DateTimeToUnixMs(c.utc)) << c.name;
    EXPECT_EQ(cache.LocalToEpochMs(c.local), DateTimeToUnixMs(c.utc)) << c.name << " (cached)";
  }
  // One cache over every case, twice and in turn with a time not set (as a record's times
  // come): each answer is still its own quarter hour's.
  TLocalToUTCCache shared;
  // The second pass starts with a cache that has already seen both sides of the clock changes, so
  // an offset kept from another case would show up here.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : cases) {
      EXPECT_EQ(shared.LocalToEpochMs(c.local), DateTimeToUnixMs(c.utc)) << c.name << ", pass " << pass;
      EXPECT_EQ(shared.LocalToEpochMs(1.0), LocalToEpochMs(1.0)) << "after " << c.name << ", pass " << pass;
    }
  }
}

TEST(DateTime, UTCToLocalAcrossDaylightSavingChanges) {
  ScopedTZ tz("Europe/Berlin");
  // Both UTC instants of the repeated hour show the same wall-clock time.
  EXPECT_NEAR(UTCToLocal(EncodeDateTime(2024, 10, 27, 0, 30)), EncodeDateTime(2024, 10, 27, 2, 30), kOneMs / 2);
  // Hence the way back is ambiguous: LocalToUTC turns this 02:30 into 00:30 UTC, not 01:30.
  EXPECT_NEAR(UTCToLocal(EncodeDateTime(2024, 10, 27, 1, 30)), EncodeDateTime(2024, 10, 27, 2, 30), kOneMs / 2);
  // The skipped hour never shows.
  EXPECT_NEAR(UTCToLocal(EncodeDateTime(2024, 3, 31, 0, 59, 59)), EncodeDateTime(2024, 3, 31, 1, 59, 59), kOneMs / 2);
  // One second after the instant above, the wall clock has moved from 01:59:59 to 03:00:00.
  EXPECT_NEAR(UTCToLocal(EncodeDateTime(2024, 3, 31, 1)), EncodeDateTime(2024, 3, 31, 3), kOneMs / 2);
  EXPECT_EQ(EpochMsToLocal(1709647620123), EncodeDateTime(2024, 3, 5, 15, 7, 0, 123));
}

TEST(DateTime, OtherZonesAndRoundTrips) {
  {
    ScopedTZ tz("America/New_York");  // daylight saving starts 2024-03-10 02:00
    EXPECT_NEAR(LocalToUTC(EncodeDateTime(2024, 3, 10, 2, 30)), EncodeDateTime(2024, 3, 10, 7, 30), kOneMs / 2);
    // The repeated hour again: the first 01:30 is still summer time, UTC-4, so it is 05:30 UTC.
    // The skipped 02:30 above uses the winter offset, UTC-5.
    EXPECT_NEAR(LocalToUTC(EncodeDateTime(2024, 11, 3, 1, 30)), EncodeDateTime(2024, 11, 3, 5, 30), kOneMs / 2);
  }
  {
    ScopedTZ tz("UTC");
    EXPECT_EQ(LocalToEpochMs(EncodeDateTime(1970, 1, 1)), 0);
    EXPECT_EQ(LocalToEpochMs(EncodeDateTime(2024, 3, 5, 14, 7, 0, 123)), 1709647620123);
  }
  ScopedTZ tz("Europe/Berlin");
  // Every local time that exists comes back to the millisecond, across years and before 1970.
  for (TDateTime t : {EncodeDateTime(2024, 10, 27, 1, 59, 59, 999), EncodeDateTime(1950, 6, 1, 8, 0, 0, 1),
                      EncodeDateTime(1899, 12, 30, 0, 0, 0, 5), EncodeDateTime(2099, 12, 31, 23, 59, 59, 999), Now()}) {
    EXPECT_NEAR(EpochMsToLocal(LocalToEpochMs(t)), t, kOneMs / 2) << t;
  }
  // The local clock converted lies between two reads of the UTC clock around it.
  const TDateTime before = NowUTC();
  // Must stay between the two UTC reads, which bound it. The millisecond allowed on either side
  // below covers rounding.
  const TDateTime converted = LocalToUTC(Now());
  const TDateTime after = NowUTC();
  EXPECT_GE(converted, before - kOneMs);
  EXPECT_LE(converted, after + kOneMs);
}

TEST(DateTime, ISO8601) {
  ScopedTZ tz("Europe/Berlin");
  // Written in UTC with the milliseconds dropped; read back to local time.
  const TDateTime t = EncodeDateTime(2024, 3, 5, 15, 7, 0, 999);
  // 15:07:00.999 in Berlin is 14:07:00.999 UTC; rounding instead of cutting would print 14:07:01.
  EXPECT_EQ(FormatISO8601UTC(t), "2024-03-05T14:07:00Z");
  EXPECT_EQ(FormatISO8601UTC(EncodeDateTime(2024, 7, 1, 0, 0, 1)), "2024-06-30T22:00:01Z");
  EXPECT_EQ(ParseISO8601ToLocal(FormatISO8601UTC(t)), EncodeDateTime(2024, 3, 5, 15, 7, 0));

  // An expected nullopt means the text must be refused as a whole, even when a valid date and time
  // precede the bad end. With an offset, 09:07 at -0500 is 14:07 UTC and so 15:07 in Berlin.
  const struct {
    const char* text;
    std::optional<TDateTime> expected;
  } cases[] = {
      {"2024-03-05T14:07:00Z", EncodeDateTime(2024, 3, 5, 15, 7)},
      {"2024-03-05T14:07:00.250Z", EncodeDateTime(2024, 3, 5, 15, 7, 0, 250)},
      {"2024-03-05T15:07:00+01:00", EncodeDateTime(2024, 3, 5, 15, 7)},
      {"2024-03-05T09:07:00-0500", EncodeDateTime(2024, 3, 5, 15, 7)},
      {"20240305T140700Z", EncodeDateTime(2024, 3, 5, 15, 7)},
      {"2024-03-05T15:07", EncodeDateTime(2024, 3, 5, 15, 7)},  // no zone: local time
      {"2024-03-05 15:07:30", EncodeDateTime(2024, 3, 5, 15, 7, 30)},
      {"2024-03-05", EncodeDateTime(2024, 3, 5)},
      {"2024-03-05T24:00:00", EncodeDateTime(2024, 3, 6)},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"2024-03-05T25:00:00", std::nullopt},
      {"2024-03-05T14:60:00", std::nullopt},
      {"2024-03-05T14:07:00Zjunk", std::nullopt},
      {"2024-03-05T14:07:00.", std::nullopt},
      {"2024-03-05T14:07:00+1", std::nullopt},
      {"2024-03-05T14:07:00+01:", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = ParseISO8601ToLocal(c.text);
    // ASSERT ends the test on a mismatch, so below a value in got means that expected holds one
    // too and may be dereferenced.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (got) {
      EXPECT_NEAR(*got, *c.expected, kOneMs / 2) << c.text;
    }
  }
}

TEST(DateTime, LocaleTextRoundTrip) {
  const TDateTime t = EncodeDateTime(2024, 3, 5, 15, 7, 9);
  // The wording depends on the locale, so only reading it back is checked. The time has whole
  // seconds, so the text need not carry milliseconds for the exact comparison.
  const std::string text = FormatLocaleDateTime(t);
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(ParseLocaleDateTime(text), t) << text;
  EXPECT_EQ(ParseLocaleDateTime("not a date"), std::nullopt);
}

}  // namespace
}  // namespace vlm
