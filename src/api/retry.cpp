/*
 * Turns the signs of a failed attempt, a status code or a Retry-After text, into a decision to
 * wait or to give up. ParseRetryAfter makes seconds of the header's text, RetryWait weighs them
 * against the policy's own growing wait, and RetryNotice puts a wait into the line meant for the
 * policy's notify. The current time and the jitter come in as arguments, so the same input gives
 * the same answer; only SafeToRepeat looks at the environment.
 */
#include "api/retry.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "util/run_time_settings.h"

namespace nimbo {

namespace {

// The scale of every wait from $NIMBO_RETRY_WAIT_SCALE; 1 when it is unset or not a
// non-negative decimal number.
double WaitScaleFromEnvironment() {
  const auto text = NonEmptySetting(RunTimeSetting::kRetryWaitScale);
  if (!text) return 1.0;
  const std::string_view value(*text);
  double scale = 1.0;
  // from_chars ignores the locale, so the decimal sign is a point everywhere. It stops at the
  // first character that does not fit, so the test of end refuses "0.5s", and isfinite refuses
  // "inf" and "nan", which from_chars reads as numbers. A scale of 0 is accepted and makes every
  // wait 0.
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), scale);
  if (ec != std::errc() || end != value.data() + value.size() || !std::isfinite(scale) ||
      scale < 0) {
    return 1.0;
  }
  return scale;
}

void SayOnStandardError(const std::string& line) {
  // Joined first so that text and line break leave in one write, with no other thread's output
  // between them.
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

RetryPolicy RetryPolicy::SafeToRepeat() {
  // A default policy has no retries and no notify; firstWait, longestRetryAfter and sleep keep
  // their defaults here.
  RetryPolicy policy;
  policy.retries = 3;
  policy.waitScale = WaitScaleFromEnvironment();
  policy.notify = SayOnStandardError;
  return policy;
}

bool IsRetriedStatus(long status) { return status == 502 || status == 503 || status == 504; }

std::optional<std::chrono::milliseconds> RetryWait(const RetryPolicy& policy, int retry,
                                                   std::optional<std::chrono::seconds> retryAfter,
                                                   double jitter) {
  // Compared before scaling: with the default limit, 60 s is still waited for and 61 s ends the
  // retries, whatever waitScale is.
  if (retryAfter && *retryAfter > policy.longestRetryAfter) return std::nullopt;
  // With firstWait 1000 ms, retry 3 and jitter 0.5, base is 1000 * 4 = 4000 and the wait 4000 +
  // 2000 * 0.5 = 5000 ms. A Retry-After of 10 s raises it to 10000, and a scale of 0.01 makes that
  // 100 ms. A retry below 1 counts as the first.
  const double base =
      static_cast<double>(policy.firstWait.count()) * std::ldexp(1.0, std::max(retry - 1, 0));
  double wait = base + base / 2 * std::clamp(jitter, 0.0, 1.0);
  if (retryAfter) {
    wait = std::max(
        wait, static_cast<double>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(*retryAfter).count()));
  }
  return std::chrono::milliseconds(std::llround(wait * policy.waitScale));
}

std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::time_t now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  // Digits alone are seconds. "-5" fails this test, then has no letter either, and so ends as
  // empty.
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    std::int64_t seconds = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // More digits than fit are a wait far beyond any limit.
    if (ec == std::errc::result_out_of_range) seconds = std::numeric_limits<std::int32_t>::max();
    return std::chrono::seconds(seconds);
  }
  // An HTTP date names its month ("Sun, 06 Nov 1994 08:49:37 GMT"); libcurl's date parser would
  // make a date of any lone number.
  if (std::ranges::none_of(value,
                           [](char c) { return std::isalpha(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  // curl_getdate needs a terminated string, which a string_view does not promise.
  const std::string date(value);
  const std::time_t at = curl_getdate(date.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  return std::chrono::seconds(std::max<std::int64_t>(0, at - now));
}

std::string RetryNotice(std::string_view method, std::string_view url,
                        std::chrono::milliseconds wait, int retry, int retries,
                        std::string_view reason) {
  // Without a '?' find gives npos, and substr then keeps the whole URL.
  const std::string_view shown = url.substr(0, url.find('?'));
  char waitText[32];
  // 999 ms is shown as "999 ms", 2500 ms as "2.5 s".
  if (wait < std::chrono::seconds(1)) {
    std::snprintf(waitText, sizeof waitText, "%lld ms", static_cast<long long>(wait.count()));
  } else {
    std::snprintf(waitText, sizeof waitText, "%.1f s", static_cast<double>(wait.count()) / 1000);
  }
  return "Retrying " + std::string(method) + " " + std::string(shown) + " in " + waitText +
         " (retry " + std::to_string(retry) + " of " + std::to_string(retries) +
         "): " + std::string(reason);
}

std::string RetriedStatusText(long status) {
  switch (status) {
    case 502:
      return "502 Bad Gateway";
    case 503:
      return "503 Service Unavailable";
    case 504:
      return "504 Gateway Timeout";
    // A status added to IsRetriedStatus but not here would be shown by its number alone.
    default:
      return "status " + std::to_string(status);
  }
}

}  // namespace nimbo
