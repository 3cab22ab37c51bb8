/*
 * Builds the JSON form of a received request and keeps such entries in a list. A mutex guards the
 * list, so server threads can add while a control route shows or clears it.
 */
#include "request_record.h"

#include "answers.h"

namespace nimbo::emulator {

// Cuts at the first "?": "/a?b?c" gives "b?c".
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
    // A name repeated in the same spelling keeps one value, the last met.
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

void RequestRecord::Add(nlohmann::json entry) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
}

void RequestRecord::Show(httplib::Response& res) const {
  std::lock_guard lock(mu_);
  AnswerJson(res, 200, entries_);
}

void RequestRecord::Clear(httplib::Response& res) {
  {
    std::lock_guard lock(mu_);
    // Assigns an empty array, so Show answers [] and not null.
    entries_ = nlohmann::json::array();
  }
  AnswerText(res, 200, "cleared");
}

}  // namespace nimbo::emulator
