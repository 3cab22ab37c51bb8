#include "request_record.h"

namespace nimbo::emulator {

std::string RawQuery(const httplib::Request& req) {
  const auto q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

nlohmann::json RecordedRequest(const httplib::Request& req, RecordBody body) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : req.headers) {
    // httplib adds the peer's and our own address as pseudo-headers; they were never sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    headers[name] = value;
  }
  nlohmann::json entry = {
      {"method", req.method},          {"path", req.path},
      {"target", req.target},          {"query", RawQuery(req)},
      {"headers", std::move(headers)},
  };
  if (body == RecordBody::kIncluded) entry["body"] = req.body;
  return entry;
}

}  // namespace nimbo::emulator
