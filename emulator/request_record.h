// What the emulated servers keep of the requests they receive, for the tests to read back through
// their control routes: every server's record shows a request the same way.
#pragma once

#include <httplib.h>

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace nimbo::emulator {

/// The raw query of req's target (what follows "?"); "" when there is none.
std::string RawQuery(const httplib::Request& req);

enum class RecordBody { kLeftOut, kIncluded };

/// req as a record shows it: {"method", "path" (decoded), "target" (the raw path and query),
/// "query" (raw), "headers" (as the client sent them, without httplib's pseudo-headers of the
/// connection), and with RecordBody::kIncluded "body"}. Servers that stream bodies leave them out.
nlohmann::json RecordedRequest(const httplib::Request& req, RecordBody body);

/// The record a server keeps of the requests it received, in order, for its control routes to
/// show and clear; safe to use from the server's threads.
class RequestRecord {
 public:
  void Add(nlohmann::json entry);
  /// Answers 200 with the record as a JSON array.
  void Show(httplib::Response& res) const;
  /// Empties the record and answers 200 "cleared".
  void Clear(httplib::Response& res);

 private:
  mutable std::mutex mu_;
  nlohmann::json entries_ = nlohmann::json::array();
};

}  // namespace nimbo::emulator
