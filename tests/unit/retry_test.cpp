#include "api/retry.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace nimbo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RetryWait, DoublesFromTheFirstWaitWithUpToHalfAgainAtRandom) {
  RetryPolicy policy;
  struct Case {
    int retry;
    double jitter;
    std::optional<seconds> retryAfter;
    std::optional<milliseconds> wait;
  };
  const Case cases[] = {
      {1, 0.0, {}, milliseconds(1000)},
      {2, 0.0, {}, milliseconds(2000)},
      {3, 0.0, {}, milliseconds(4000)},
      {1, 0.5, {}, milliseconds(1250)},
      {3, 0.999, {}, milliseconds(5998)},
      // A Retry-After is waited for when it asks for more than the backoff ...
      {1, 0.0, seconds(7), milliseconds(7000)},
      {3, 0.0, seconds(2), milliseconds(4000)},
      {1, 0.0, seconds(60), milliseconds(60000)},
      // ... and ends the retries when it asks for more patience than the limit.
      {1, 0.0, seconds(61), std::nullopt},
      {1, 0.0, seconds(3600), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("retry " + std::to_string(c.retry) + ", jitter " + std::to_string(c.jitter));
    EXPECT_EQ(RetryWait(policy, c.retry, c.retryAfter, c.jitter), c.wait);
  }
  // The scale shortens every wait, Retry-After's too, but the limit still counts in its seconds.
  policy.waitScale = 0.01;
  EXPECT_EQ(RetryWait(policy, 3, std::nullopt, 0.0), milliseconds(40));
  EXPECT_EQ(RetryWait(policy, 1, seconds(30), 0.0), milliseconds(300));
  EXPECT_EQ(RetryWait(policy, 1, seconds(61), 0.0), std::nullopt);
}

TEST(ParseRetryAfter, SecondsOrAnHttpDate) {
  const std::time_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    const char* value;
    std::optional<seconds> wait;
  };
  const Case cases[] = {
      {"0", seconds(0)},
      {"120", seconds(120)},
      {" 5 ", seconds(5)},
      {"99999999999999999999999", seconds(2147483647)},
      {"Sun, 06 Nov 1994 08:49:47 GMT", seconds(10)},
      {"Sun, 06 Nov 1994 08:49:00 GMT", seconds(0)},  // already past
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("value: \"") + c.value + "\"");
    EXPECT_EQ(ParseRetryAfter(c.value, now), c.wait);
  }
}

TEST(RetryNotice, SaysWhatIsRetriedWhenAndWhyWithoutTheQuery) {
  EXPECT_EQ(RetryNotice("GET", "http://0.0.0.0:8080/users/alice/models", milliseconds(1234), 1, 3,
                        RetriedStatusText(503)),
            "Retrying GET http://0.0.0.0:8080/users/alice/models in 1.2 s (retry 1 of 3): 503 "
            "Service Unavailable");
  EXPECT_EQ(RetryNotice("PUT", "https://storage.example.com/b/w.bin?expires=1&signature=s3cret",
                        milliseconds(40), 3, 3, "Empty reply from server"),
            "Retrying PUT https://storage.example.com/b/w.bin in 40 ms (retry 3 of 3): Empty reply "
            "from server");
  EXPECT_EQ(RetriedStatusText(502), "502 Bad Gateway");
  EXPECT_EQ(RetriedStatusText(504), "504 Gateway Timeout");
}

TEST(RetryPolicy, SafeToRepeatRetriesThreeTimesWithWaitsScaledByTheEnvironment) {
  struct Case {
    std::optional<std::string> scale;
    double expected;
  };
  const Case cases[] = {
      {std::nullopt, 1.0}, {"0.01", 0.01}, {"0", 0.0}, {"2", 2.0},
      {"", 1.0},           {"-1", 1.0},    {"x", 1.0}, {"0.5s", 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale.value_or("(unset)"));
    testing::ScopedEnv env("NIMBO_RETRY_WAIT_SCALE", c.scale);
    const RetryPolicy policy = RetryPolicy::SafeToRepeat();
    EXPECT_EQ(policy.retries, 3);
    EXPECT_EQ(policy.firstWait, milliseconds(1000));
    EXPECT_EQ(policy.longestRetryAfter, seconds(60));
    EXPECT_DOUBLE_EQ(policy.waitScale, c.expected);
    EXPECT_TRUE(policy.notify);
  }
  EXPECT_FALSE(IsRetriedStatus(500));
  EXPECT_FALSE(IsRetriedStatus(429));
  EXPECT_TRUE(IsRetriedStatus(502) && IsRetriedStatus(503) && IsRetriedStatus(504));
}

}  // namespace
}  // namespace nimbo
