/*
 * Checks the text form of durations in both directions. ParseDuration has to turn accepted text
 * into an exact nanosecond count and refuse malformed text with an exact message, and
 * FormatDuration has to print a form that ParseDuration reads back unchanged. Each test walks a
 * table and names the current row with SCOPED_TRACE, so a failure shows which text broke.
 */
#include "helper/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace corvane::helper {
namespace {

using namespace std::chrono_literals;

struct ParseCase {
  std::string text;
  Duration want;
};

// The sign covers the sum of the terms, so "-1.5h" is minus 90 minutes. The largest row adds up to
// 9223372036 s plus 854775807 ns, exactly INT64_MAX nanoseconds; the negative row reaches one
// further, a magnitude that has no positive int64_t counterpart.
TEST(DurationTest, ParsesNumbersWithUnits) {
  const ParseCase cases[] = {
      {"0", 0s},
      {"+0", 0s},
      {"-0", 0s},
      {"0s", 0s},
      {"6s", 6s},
      {"500ms", 500ms},
      {"1ns", 1ns},
      {"1us", 1us},
      {"1\u00b5s", 1us},  // micro sign
      {"1\u03bcs", 1us},  // Greek mu
      {"2m", 2min},
      {"3h", 3h},
      {"1h30m", 90min},
      {"1m30s", 90s},
      {"1h0m0s", 1h},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"5.s", 5s},
      {"1.004s", 1004ms},
      {"-1.5h", -90min},
      {"+2s", 2s},
      {"10ms5ns", 10ms + 5ns},
      {"1s1s", 2s},  // units may repeat and are summed
      // Fraction digits below a nanosecond are dropped, however many there are.
      {"0.1234567891s", 123456789ns},
      {"1.0000000000000000000000001s", 1s},
      {"2562047h47m16.854775807s", Duration(INT64_MAX)},
      {"-2562047h47m16.854775808s", Duration(INT64_MIN)},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    // A failed ASSERT leaves the test, so the dereference below never runs on a result without a
    // value.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

struct BadCase {
  std::string text;
  std::string message;
};

// A unit runs on to the next digit or dot, which is why "1s-2s" reports the unit "s-": a sign
// counts only at the front. Values out of range share the "invalid duration" message, as with
// 3000000h, which is 1.08e19 ns against a limit of about 9.22e18.
TEST(DurationTest, RejectsMalformedText) {
  const BadCase cases[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"abc", "time: invalid duration \"abc\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1s-2s", "time: unknown unit \"s-\" in duration \"1s-2s\""},
      {" 1s", "time: invalid duration \" 1s\""},
      {"5", "time: missing unit in duration \"5\""},
      {"1h5", "time: missing unit in duration \"1h5\""},
      {"3d", "time: unknown unit \"d\" in duration \"3d\""},
      {"1S", "time: unknown unit \"S\" in duration \"1S\""},
      {"1s ", "time: unknown unit \"s \" in duration \"1s \""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

struct FormatCase {
  Duration duration;
  std::string want;
};

// Below one second a single unit with a fraction is used, so 1100ns prints as 1.1 microseconds.
// From one second up, the smaller units stay even when zero: 1h prints as "1h0m0s".
TEST(DurationTest, FormatsInTheShortestUsualForm) {
  const FormatCase cases[] = {
      {0s, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\u00b5s"},
      {1us, "1\u00b5s"},
      {500ms, "500ms"},
      {1500us, "1.5ms"},
      {6s, "6s"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {90s, "1m30s"},
      {2min, "2m0s"},
      {1h, "1h0m0s"},
      {1h + 1s, "1h0m1s"},
      {-90min, "-1h30m0s"},
      {-1ns, "-1ns"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.duration), c.want);
    // Every printed form reads back as the same duration.
    auto reparsed = ParseDuration(c.want);
    ASSERT_TRUE(reparsed.has_value());
    EXPECT_EQ(*reparsed, c.duration);
  }
}

}  // namespace
}  // namespace corvane::helper
