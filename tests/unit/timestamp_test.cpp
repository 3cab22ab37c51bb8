/*
 * Checks that a moment is written as local date and time, switching the time zone of the whole
 * process through a scoped guard.
 */
#include "util/timestamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nimbo {
namespace {

// Sets the time zone for one test and restores the one before.
class TimeZone {
 public:
  // The old value is copied before setenv, which may invalidate the pointer that getenv returned.
  explicit TimeZone(const char* zone) {
    if (const char* before = std::getenv("TZ")) before_ = before;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~TimeZone() {
    if (before_) {
      ::setenv("TZ", before_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> before_;
};

TEST(LocalTimestamp, DateAndTimeInLocalTime) {
  // The number in a TZ string counts hours west of UTC: CET-1 is one hour ahead, so 12 becomes 13,
  // and EST5 gives 07.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"UTC0", "2024/05/01 12:00:09"},
      {"CET-1", "2024/05/01 13:00:09"},
      {"EST5", "2024/05/01 07:00:09"},
  };
  const std::time_t moment = 1714564809;  // 2024-05-01 12:00:09 UTC
  for (const auto& [zone, expected] : cases) {
    TimeZone local(zone);
    EXPECT_EQ(LocalTimestamp(moment), expected) << zone;
  }
  TimeZone utc("UTC0");
  EXPECT_EQ(LocalTimestamp(0), "1970/01/01 00:00:00");
  // Without a given moment the text is not fixed, so just its length, 19 characters, is compared.
  EXPECT_EQ(LocalTimestamp().size(), std::string("2024/05/01 12:00:09").size());
}

}  // namespace
}  // namespace nimbo
