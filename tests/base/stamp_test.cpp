/*
 * Checks utcStamp and parseStamp against instants given as seconds since 1970. Writing rounds down
 * to whole seconds, while reading keeps a fraction as far as the clock can hold it, so the round
 * trip uses whole seconds. Clocks differ in precision and range, which is why expected values are
 * cast to the clock's tick and the range test has two branches.
 */
#include "base/stamp.h"

#include <gtest/gtest.h>

#include <ratio>
#include <string>
#include <type_traits>

#include "base/format.h"

namespace tovra {
namespace {

using namespace std::chrono;

// Nanoseconds count forward from the second, also before 1970: at(-1, 250000000) is 0.75 seconds
// before the epoch, which is 23:59:59.25 on the last day of 1969.
system_clock::time_point at(int64_t secs, int64_t nanos = 0) {
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

// Cutting towards zero would turn half a second before the epoch into 1970-01-01T00:00:00Z, hence
// the case at(-1, 500000000). The year 2000 has a 29 February because 400 divides it.
TEST(Stamp, Writes) {
  struct testCase {
    system_clock::time_point t;
    const char* want;
  } cases[] = {
      {at(0), "1970-01-01T00:00:00Z"},
      {at(1767608430), "2026-01-05T10:20:30Z"},
      {at(1767608430, 999999000), "2026-01-05T10:20:30Z"},  // whole seconds, rounded down
      {at(-1, 500000000), "1969-12-31T23:59:59Z"},          // down also before 1970
      {at(-1), "1969-12-31T23:59:59Z"},
      {at(951782400), "2000-02-29T00:00:00Z"},
      {at(1709251199), "2024-02-29T23:59:59Z"},
      {at(4107542400), "2100-03-01T00:00:00Z"},  // 2100 is not a leap year
      {at(-2208988800), "1900-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(utcStamp(c.t), c.want);
}

// An offset is subtracted to reach UTC: 12:50:30+02:30 is 10:20:30Z, and 23:20:30-11:00 on the 4th
// is 10:20:30Z on the 5th. Lower-case t and z are accepted, and -00:00 counts as zero.
TEST(Stamp, Reads) {
  struct testCase {
    const char* text;
    system_clock::time_point want;
  } cases[] = {
      {"2026-01-05T10:20:30Z", at(1767608430)},
      {"2026-01-05t10:20:30z", at(1767608430)},
      {"2026-01-05T12:50:30+02:30", at(1767608430)},
      {"2026-01-05T05:20:30-05:00", at(1767608430)},
      {"2026-01-04T23:20:30-11:00", at(1767608430)},  // the offset moves it across midnight
      {"2026-01-05T10:20:30+00:00", at(1767608430)},
      {"2026-01-05T10:20:30-00:00", at(1767608430)},
      {"2026-01-05T10:20:30.5Z", at(1767608430, 500000000)},
      {"2026-01-05T10:20:30.000001Z", at(1767608430, 1000)},
      {"1969-12-31T23:59:59.25Z", at(-1, 250000000)},
      {"2000-02-29T00:00:00Z", at(951782400)},
      {"1970-01-01T00:00:00Z", at(0)},
  };
  for (const auto& c : cases) {
    system_clock::time_point got;
    Error err = parseStamp(c.text, got);
    ASSERT_TRUE(err.ok()) << c.text << ": " << err.text();
    EXPECT_EQ(got, c.want) << c.text;
  }
  // Digits beyond the clock's precision are dropped, not rounded.
  system_clock::time_point got;
  ASSERT_TRUE(parseStamp("2026-01-05T10:20:30.1234567899999Z", got).ok());
  // The cast cuts the expected value to the clock's own tick, so a microsecond clock is held to
  // .123456.
  EXPECT_EQ(got, at(1767608430) + duration_cast<system_clock::duration>(nanoseconds(123456789)));
}

TEST(Stamp, RoundTrip) {
  for (int64_t s : {int64_t{0}, int64_t{1767608430}, int64_t{-86401}, int64_t{253402300799}}) {
    // 253402300799 is 9999-12-31T23:59:59Z, beyond the roughly 9.22 billion seconds that a 64-bit
    // nanosecond clock counts to, so such a clock skips it.
    if (s > duration_cast<seconds>(system_clock::duration::max()).count()) continue;
    system_clock::time_point got;
    ASSERT_TRUE(parseStamp(utcStamp(at(s)), got).ok()) << s;
    EXPECT_EQ(got, at(s));
  }
}

// Text of the wrong shape gets the message that shows the format, except for a decimal point
// without digits, which has its own. Well-formed text is then judged field by field: the last day
// depends on month and year, and second 60 is refused.
TEST(Stamp, RejectsBadInput) {
  struct testCase {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "want YYYY-MM-DDThh:mm:ssZ or an offset like +01:00"},
      {"2026-01-05", "want YYYY-MM-DDThh:mm:ssZ or an offset like +01:00"},
      {"2026-1-05T10:20:30Z", "want YYYY-MM-DDThh:mm:ssZ or an offset like +01:00"},
      {"2026-01-05 10:20:30Z", "want YYYY-MM-DDThh:mm:ssZ or an offset like +01:00"},
      {"2026-01-05T10:20:30", "want YYYY-MM-DDThh:mm:ssZ or an offset like +01:00"},
      {"2026-01-05T10:20Z", "want YYYY-MM-DDThh:mm:ssZ or an offset like +01:00"},
      {"2026-01-05T10:20:30+0200", "want YYYY-MM-DDThh:mm:ssZ or an offset like +01:00"},
      {"2026-01-05T10:20:30+02", "want YYYY-MM-DDThh:mm:ssZ or an offset like +01:00"},
      {"2026-01-05T10:20:30Z ", "want YYYY-MM-DDThh:mm:ssZ or an offset like +01:00"},
      {" 2026-01-05T10:20:30Z", "want YYYY-MM-DDThh:mm:ssZ or an offset like +01:00"},
      {"2026-01-05T10:20:30ZZ", "want YYYY-MM-DDThh:mm:ssZ or an offset like +01:00"},
      {"+2026-01-05T10:20:30Z", "want YYYY-MM-DDThh:mm:ssZ or an offset like +01:00"},
      {"2026-01-05T10:2a:30Z", "want YYYY-MM-DDThh:mm:ssZ or an offset like +01:00"},
      {"2026-01-05T10:20:30.Z", "no digits after the decimal point"},
      {"2026-01-05T10:20:30,5Z", "want YYYY-MM-DDThh:mm:ssZ or an offset like +01:00"},
      {"2026-00-05T10:20:30Z", "month out of range"},
      {"2026-13-05T10:20:30Z", "month out of range"},
      {"2026-01-00T10:20:30Z", "day out of range"},
      {"2026-04-31T10:20:30Z", "day out of range"},
      {"2100-02-29T10:20:30Z", "day out of range"},
      {"2026-01-05T24:00:00Z", "hour out of range"},
      {"2026-01-05T10:60:30Z", "minute out of range"},
      {"2026-01-05T10:20:60Z", "second out of range"},
      {"2026-01-05T10:20:30+24:00", "zone offset out of range"},
      {"2026-01-05T10:20:30+02:60", "zone offset out of range"},
  };
  for (const auto& c : cases) {
    // Starts at a value other than the epoch, so that a failed call that clears its output is
    // noticed as well.
    system_clock::time_point got = at(42);
    Error err = parseStamp(c.text, got);
    EXPECT_EQ(err.text(), format("bad timestamp %q: %s", c.text, c.why));
    EXPECT_EQ(got, at(42)) << c.text;  // untouched on failure
  }
}

TEST(Stamp, ClockRange) {
  system_clock::time_point got;
  Error err = parseStamp("9999-12-31T23:59:59Z", got);
  // Both branches are compiled on every platform, and the clock's period picks the one that runs:
  // libstdc++ counts nanoseconds, libc++ microseconds.
  if (std::is_same_v<system_clock::period, std::nano>) {
    // A nanosecond clock ends in 2262: later times must not wrap around.
    EXPECT_EQ(err.text(), "bad timestamp \"9999-12-31T23:59:59Z\": out of the system clock's range");
    // The lower end lies in September 1677, so January of that year is too early; the upper end
    // lies in April 2262, so January 2262 still fits.
    EXPECT_EQ(parseStamp("1677-01-01T00:00:00Z", got).text(),
              "bad timestamp \"1677-01-01T00:00:00Z\": out of the system clock's range");
    ASSERT_TRUE(parseStamp("2262-01-01T00:00:00Z", got).ok());
    EXPECT_EQ(utcStamp(got), "2262-01-01T00:00:00Z");
  } else {
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(utcStamp(got), "9999-12-31T23:59:59Z");
  }
}

}  // namespace
}  // namespace tovra
