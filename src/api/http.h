// A small RAII HTTP layer over libcurl: one easy handle per request, streamed bodies, redirects
// (at most 30), a CA bundle from $SSL_CERT_FILE / $CURL_CA_BUNDLE, "User-Agent: nimbo/<version>",
// time limits, and retries of the requests that are safe to repeat.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/retry.h"
#include "util/error.h"

namespace nimbo {

/// Which redirects a request follows.
enum class Redirects {
  kFollow,      // any, as libcurl does (it drops Authorization when the origin changes)
  kSameOrigin,  // only to the same scheme, host and port; another origin's redirect is the answer
  kNever,       // none: a redirect is the answer
};

/// Collected answer bodies stop here: every JSON answer of the service and the identity provider
/// is a few KiB, and an endless body must not take the machine's memory.
inline constexpr std::size_t kMaxCollectedBody = 8 << 20;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;   // sent whole when set
  /// Streamed request body of unknown length (sent chunked): fills buf, returns the bytes written,
  /// 0 at the end, more than size to abort the transfer.
  std::function<std::size_t(char* buf, std::size_t size)> read_body;
  /// The most read_body is asked for at once (each answer is one chunk); 0: libcurl's 64 KiB.
  long upload_buffer_size = 0;
  /// When set, the body of a 2xx answer goes here chunk by chunk as it arrives, without limit
  /// (HttpResponse::body stays empty); returning false aborts the transfer. The body of any other
  /// answer is collected in HttpResponse::body, so a refusal can be shown.
  std::function<bool(std::string_view chunk)> on_body;
  std::optional<std::string> basic_user, basic_password;  // HTTP Basic authentication
  /// A CA bundle to trust instead of $SSL_CERT_FILE / $CURL_CA_BUNDLE; empty: those (the
  /// emulator's website trusts its own identity provider this way, whatever its environment).
  std::string ca_file;
  /// Requests that carry credentials (a password, a client secret, a code, a token) must not
  /// follow a redirect to another origin.
  Redirects redirects = Redirects::kFollow;
  long connect_timeout_s = 0;  // 0: libcurl's default
  long timeout_s = 0;          // 0: no overall limit
  /// Less than one byte a second, either way, for this long ends the request ("the server sent
  /// nothing for N seconds"); 0: no such limit.
  long idle_timeout_s = 0;
  long keepalive_s = 0;  // 0: no TCP keep-alive
  /// Requests that are safe to repeat are sent again after a connection failure (refused, reset,
  /// closed without an answer; not a time limit, a name or a TLS failure) or an answer of 502,
  /// 503 or 504, as this policy says (none by default). A transfer that has already handed body
  /// bytes to on_body is never repeated; the last attempt's failure or answer is the result.
  RetryPolicy retry;
  /// Starts read_body again at its first byte before a retried attempt; its error ends the
  /// request. A streamed body without it is never retried.
  std::function<Result<>()> restart_body;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

/// Sends one request (again, as its retry policy allows); a transport failure (no connection, bad
/// name, reset, time limit), a collected body beyond kMaxCollectedBody, or an option that libcurl
/// cannot apply (an older libcurl without the protocol limits, say) is the error, naming the
/// request; any HTTP status is a response.
Result<HttpResponse> Perform(const HttpRequest& request);

/// The origin of a URL (RFC 6454): scheme and host in lower case, and the port, filled in from
/// the scheme when the URL has none.
struct UrlOrigin {
  std::string scheme, host, port;
  bool operator==(const UrlOrigin&) const = default;
};

/// The origin of url; empty when it is no absolute URL.
std::optional<UrlOrigin> OriginOf(const std::string& url);

}  // namespace nimbo
