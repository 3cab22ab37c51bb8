/*
 * Turns a received httplib request into a JSON entry and keeps the latest entries in memory until
 * a control route reads or empties them. RecordedRequest builds the entry without touching shared
 * state; RequestRecord::Add then stores it, and Show and Clear work on the same deque under the
 * same mutex. Credential headers are masked while the entry is built, so their values never reach
 * the deque.
 */
#include "common/request_record.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

#include "common/answers.h"

namespace nimbo::emulator {

std::string RawQuery(const httplib::Request& req) {
  const auto q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

namespace {

// The headers that carry credentials: a record shows that they came, never what they held.
bool CarriesCredentials(const std::string& name) {
  // HTTP header names ignore case, so "authorization" has to match as well.
  for (const char* secret : {"Authorization", "Proxy-Authorization", "Cookie", "Set-Cookie"}) {
    if (strcasecmp(name.c_str(), secret) == 0) return true;
  }
  return false;
}

}  // namespace

std::string ShownCredentials(std::string_view value) {
  // "Bearer T" keeps its scheme, a word of letters: it tells which kind of credentials came.
  const std::size_t space = value.find(' ');
  // Without a space the whole value lands here, and isScheme is then false. "Bearer abc" gives
  // "Bearer ***"; "abc123" gives "***"; a cookie "a=b; c=d" gives "***", because "a=b;" is not all
  // letters.
  const std::string_view scheme = value.substr(0, space);
  const bool isScheme = space != std::string_view::npos && !scheme.empty() && scheme.size() <= 32 &&
                        std::ranges::all_of(scheme, [](char c) {
                          return std::isalpha(static_cast<unsigned char>(c));
                        });
  return isScheme ? std::string(scheme) + " " + kHiddenCredentials
                  : std::string(kHiddenCredentials);
}

nlohmann::json RecordedRequest(const httplib::Request& req, RecordBody body) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : req.headers) {
    // httplib adds the peer's and our own address as pseudo-headers; they were never sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    headers[name] = CarriesCredentials(name) ? ShownCredentials(value) : value;
  }
  nlohmann::json entry = {
      {"method", req.method},          {"path", req.path},
      {"target", req.target},          {"query", RawQuery(req)},
      {"headers", std::move(headers)},
  };
  if (body == RecordBody::kIncluded) {
    entry["body"] = req.body.substr(0, kRecordedBodyLimit);
    // A body of 20000 bytes is kept as its first 16384, with body_size 20000; without body_size
    // the body is whole.
    if (req.body.size() > kRecordedBodyLimit) entry["body_size"] = req.body.size();
  }
  return entry;
}

void RequestRecord::Add(nlohmann::json entry) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(entry));
  // Each call adds one entry, so dropping one is enough to restore the limit.
  if (entries_.size() > kRecordedRequestLimit) entries_.pop_front();
}

void RequestRecord::Show(httplib::Response& res) const {
  nlohmann::json all = nlohmann::json::array();
  {
    // The entries are copied under the lock and answered after it is released, so a slow answer
    // does not hold up Add.
    std::lock_guard lock(mu_);
    for (const nlohmann::json& entry : entries_) all.push_back(entry);
  }
  AnswerJson(res, 200, all);
}

void RequestRecord::Clear(httplib::Response& res) {
  {
    std::lock_guard lock(mu_);
    entries_.clear();
  }
  AnswerText(res, 200, "cleared");
}

}  // namespace nimbo::emulator
