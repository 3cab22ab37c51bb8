// When a request that is safe to repeat is sent again, and how long it waits first: a dropped
// connection or an overloaded gateway is often gone a second later, and a push of large assets
// should not fail for it.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace nimbo {

struct RetryPolicy {
  /// How many times a request is sent again after its first attempt; 0: never.
  int retries = 0;
  /// The wait before the first retry, doubled before each further one; each wait is lengthened
  /// by up to half at random, so that many clients do not come back at the same moment.
  std::chrono::milliseconds firstWait{1000};
  /// A Retry-After of the server is waited for when it asks for no more than this; one that asks
  /// for longer ends the retries, and its answer stands.
  std::chrono::seconds longestRetryAfter{60};
  /// Every wait is multiplied by this (tests shorten the waits).
  double waitScale = 1.0;
  /// Told one line (without its line break) before each wait: what is retried and why.
  std::function<void(const std::string& line)> notify;
  /// Waits; unset: the calling thread sleeps.
  std::function<void(std::chrono::milliseconds)> sleep;

  /// The policy of the requests that may be repeated (the service's GETs, the asset PUT to its
  /// signed URL): 3 retries after about 1 s, 2 s and 4 s, a Retry-After of up to 60 s honoured,
  /// each retry said on standard error. $NIMBO_RETRY_WAIT_SCALE, a non-negative decimal number,
  /// scales the waits (0.01: a hundredth); any other value leaves them as they are.
  static RetryPolicy SafeToRepeat();
};

/// Whether an answer with this status is worth another attempt: 502, 503 and 504 say that a
/// gateway or the server is overloaded or restarting. Every other status stands.
bool IsRetriedStatus(long status);

/// The wait before retry number `retry` (1 for the first): firstWait * 2^(retry-1), lengthened by
/// jitter (0 to 1) times half of it, at least retryAfter, then scaled. Empty when retryAfter is
/// beyond the policy's longestRetryAfter: the server asked for more patience than we have.
std::optional<std::chrono::milliseconds> RetryWait(const RetryPolicy& policy, int retry,
                                                   std::optional<std::chrono::seconds> retryAfter,
                                                   double jitter);

/// The wait a Retry-After header value asks for: a number of seconds, or an HTTP date (counted
/// from now; a date in the past asks for none). Empty for any other text.
std::optional<std::chrono::seconds> ParseRetryAfter(std::string_view value, std::time_t now);

/// The one line that says a retry is coming: "Retrying GET http://host/path in 1.2 s (retry 1 of
/// 3): 503 Service Unavailable". The URL is shown without its query, which may hold a signature
/// that grants access.
std::string RetryNotice(std::string_view method, std::string_view url,
                        std::chrono::milliseconds wait, int retry, int retries,
                        std::string_view reason);

/// What a retried status is called in a retry notice: "503 Service Unavailable".
std::string RetriedStatusText(long status);

}  // namespace nimbo
