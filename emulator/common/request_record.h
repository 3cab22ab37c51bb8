// What the emulated servers keep of the requests they receive, for the tests to read back through
// their control routes: every server's record shows a request the same way, and keeps a bounded
// amount of it, so that a client sending without end cannot fill the machine's memory.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nimbo::emulator {

/// The most of a body a record keeps; a longer one is cut here, its whole size beside it.
inline constexpr std::size_t kRecordedBodyLimit = 16 << 10;
/// The most requests a record keeps; beyond that, the oldest go.
inline constexpr std::size_t kRecordedRequestLimit = 1000;

/// The raw query of req's target (what follows "?"); "" when there is none.
std::string RawQuery(const httplib::Request& req);

enum class RecordBody { kLeftOut, kIncluded };

/// What a record shows in place of credentials.
inline constexpr const char* kHiddenCredentials = "***";

/// The value of a header that carries credentials as a record shows it: its scheme, when it
/// starts with one ("Bearer ***", "Basic ***"), otherwise "***" alone.
std::string ShownCredentials(std::string_view value);

/// req as a record shows it: {"method", "path" (decoded), "target" (the raw path and query),
/// "query" (raw), "headers" (as the client sent them, without httplib's pseudo-headers of the
/// connection, and with Authorization, Proxy-Authorization, Cookie and Set-Cookie as
/// ShownCredentials shows them), and with RecordBody::kIncluded "body"}: its first
/// kRecordedBodyLimit bytes, with "body_size" beside it when it was cut. Servers that stream
/// bodies, or take passwords in them, leave them out.
nlohmann::json RecordedRequest(const httplib::Request& req, RecordBody body);

/// The record a server keeps of the requests it received, in order (the last
/// kRecordedRequestLimit), for its control routes to show and clear; safe to use from the
/// server's threads.
class RequestRecord {
 public:
  void Add(nlohmann::json entry);
  /// Answers 200 with the record as a JSON array.
  void Show(httplib::Response& res) const;
  /// Empties the record and answers 200 "cleared".
  void Clear(httplib::Response& res);

 private:
  mutable std::mutex mu_;
  std::deque<nlohmann::json> entries_;
};

}  // namespace nimbo::emulator
