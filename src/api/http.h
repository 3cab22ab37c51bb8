// A small RAII HTTP layer over libcurl: one easy handle per request, streamed bodies, redirects
// (at most 30), a CA bundle from $SSL_CERT_FILE / $CURL_CA_BUNDLE, "User-Agent: nimbo/<version>".
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/master_api.h"  // HttpResponse
#include "util/error.h"

namespace nimbo {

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
  /// When set, each received body chunk goes here (and not into HttpResponse::body); returning
  /// false aborts the transfer.
  std::function<bool(std::string_view chunk)> on_body;
  std::optional<std::string> basic_user, basic_password;  // HTTP Basic authentication
  long connect_timeout_s = 0;  // 0: libcurl's default
  long timeout_s = 0;          // 0: no overall limit
  long keepalive_s = 0;        // 0: no TCP keep-alive
};

/// Sends one request; a transport failure (no connection, bad name, reset, time limit) is the
/// error, any HTTP status is a response.
Result<HttpResponse> Perform(const HttpRequest& request);

/// application/x-www-form-urlencoded, keys in ascending byte order ("/" -> "%2F", " " -> "+").
std::string FormEncode(const std::map<std::string, std::string>& params);

}  // namespace nimbo
