// What the emulated servers keep of the requests they receive, for the tests to read back through
// their control routes: every server's record shows a request the same way.
#pragma once

#include <httplib.h>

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

}  // namespace nimbo::emulator
