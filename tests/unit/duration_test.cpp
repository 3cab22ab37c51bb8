/*
 * Runs tables of cases through a parser from text to nanoseconds and a writer from nanoseconds to
 * text. Accepted text is compared by value and refused text by its exact message, so a change of
 * wording breaks these tests. The writer's table runs the other way and is not a plain inverse:
 * 90s parses to ninety seconds, which is written as 1m30s. Both directions are held to the two
 * ends of the 64-bit range.
 */
#include "util/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

namespace nimbo {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(ParseDuration, ReadsWhatGoToolsRead) {
  // The last two rows are the limits of a signed 64-bit count of nanoseconds. The lowest value
  // lies one nanosecond further from zero than the highest, so it cannot be reached by negating a
  // positive int64 sum.
  const std::pair<std::string, nanoseconds> cases[] = {
      {"90s", seconds(90)},
      {"10m", minutes(10)},
      {"1h30m", hours(1) + minutes(30)},
      {"1.5h", minutes(90)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"250ms", milliseconds(250)},
      {"3us", microseconds(3)},
      {"3\u00b5s", microseconds(3)},
      {"3\u03bcs", microseconds(3)},
      {"7ns", nanoseconds(7)},
      {"1h1m1s1ms1us1ns",
       hours(1) + minutes(1) + seconds(1) + milliseconds(1) + microseconds(1) + nanoseconds(1)},
      {"2s2s", seconds(4)},  // repeated units add up
      {"0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"+5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"0.000000001s", nanoseconds(1)},
      {"2562047h47m16.854775807s", nanoseconds(std::numeric_limits<std::int64_t>::max())},
      {"-2562047h47m16.854775808s", nanoseconds(std::numeric_limits<std::int64_t>::min())},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto parsed = ParseDuration(text);
    // A failure ends the whole test here, because the next check reads the value that a refused
    // text does not have.
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(*parsed, expected);
  }
}

TEST(ParseDuration, RefusesWithTheReason) {
  const std::string expected = "a number with a unit is expected, such as 90s, 10m or 1h30m";
  const std::string units = "ns, us, ms, s, m or h";
  // A unit name runs on past its first letter: 10min is refused as the unit "min", not read as
  // 10m, and "1m " takes the space into the name. 2562048h is 9223372800000000000 ns, just above
  // the limit of 9223372036854775807.
  const std::pair<std::string, std::string> cases[] = {
      {"", expected},
      {"-", expected},
      {"s", expected},
      {".s", expected},
      {"1m ", "unknown unit \"m \"; the units are " + units},
      {" 1m", expected},
      {"abc", expected},
      {"5", "the number needs a unit: " + units},
      {"1h5", "the number needs a unit: " + units},
      {"10x", "unknown unit \"x\"; the units are " + units},
      {"10min", "unknown unit \"min\"; the units are " + units},
      {"10S", "unknown unit \"S\"; the units are " + units},
      {"2562048h", "longer than 2562047h"},
      {"9223372036854775808ns", "longer than 2562047h"},
      {"99999999999999999999s", "longer than 2562047h"},
  };
  for (const auto& [text, reason] : cases) {
    SCOPED_TRACE(text);
    const auto parsed = ParseDuration(text);
    ASSERT_FALSE(parsed) << parsed->count();
    EXPECT_EQ(parsed.error().message, reason);
  }
}

TEST(DurationText, WritesWhatGoToolsWrite) {
  // From one second up, the units below the largest one are written even when zero, as in 1h0m0s.
  // Below a second a single smaller unit carries the fraction, so 1500 microseconds become 1.5ms.
  const std::pair<nanoseconds, std::string> cases[] = {
      {nanoseconds(0), "0s"},
      {minutes(10), "10m0s"},
      {seconds(90), "1m30s"},
      {hours(1), "1h0m0s"},
      {hours(1) + minutes(30), "1h30m0s"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {seconds(3600) + milliseconds(500), "1h0m0.5s"},
      {milliseconds(50) + seconds(2), "2.05s"},
      {milliseconds(250), "250ms"},
      {microseconds(1500), "1.5ms"},
      {microseconds(3), "3\u00b5s"},
      {nanoseconds(1), "1ns"},
      {seconds(-90), "-1m30s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& [span, expected] : cases) {
    EXPECT_EQ(DurationText(span), expected);
  }
}

}  // namespace
}  // namespace nimbo
