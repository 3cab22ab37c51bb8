/*
 * Holds what tests set on the identity provider and gives it to the provider's request handlers.
 * Control handlers check a JSON body first: one that does not fit is answered with 400 and changes
 * nothing, one that fits is stored under mutex_. The provider's side then copies or moves what it
 * needs out under the same lock and works on it afterwards, so building an answer does not hold up
 * other requests. The request record sits outside that lock.
 */
#include "identity/identity_controls.h"

#include <strings.h>

#include <cstdint>
#include <string_view>

#include "common/answers.h"
#include "common/json_fields.h"

namespace nimbo::emulator {

namespace {

// The "headers" member of an armed answer, {"Name": "value", ...} (empty when it is absent);
// nothing when it is no object, or a name or value is not text that fits in a header line.
std::optional<std::vector<std::pair<std::string, std::string>>> AnswerHeaders(
    const nlohmann::json& body) {
  std::vector<std::pair<std::string, std::string>> headers;
  auto member = body.find("headers");
  if (member == body.end()) return headers;
  if (!member->is_object()) return std::nullopt;
  auto fitsInALine = [](const std::string& text) {
    // The explicit length 3 keeps the NUL in the set: a view made from the bare literal would end
    // at it and look for CR and LF alone.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
  };
  for (const auto& [name, value] : member->items()) {
    // is_string() has to come before get_ref, which throws on a value of another type. One bad
    // pair refuses the whole answer, so a test does not get half of its headers.
    if (name.empty() || !value.is_string() || !fitsInALine(name) ||
        !fitsInALine(value.get_ref<const std::string&>())) {
      return std::nullopt;
    }
    headers.emplace_back(name, value.get<std::string>());
  }
  return headers;
}

}  // namespace

IdentityTestControls::IdentityTestControls(std::string autoApprove)
    : autoApprove_(std::move(autoApprove)) {}

void IdentityTestControls::Record(const httplib::Request& req, const std::string& grantType) {
  nlohmann::json entry = RecordedRequest(req, RecordBody::kLeftOut);
  // Requests without a grant type, such as those to /authorize and /userinfo, get no such member
  // rather than an empty one.
  if (!grantType.empty()) entry["grant_type"] = grantType;
  requests_.Add(std::move(entry));
}

std::string IdentityTestControls::AutoApprovedUser() {
  // The copy is made while the lock is held, since SetAutoApprove may replace the string from
  // another server thread.
  std::lock_guard lock(mutex_);
  return autoApprove_;
}

nlohmann::json IdentityTestControls::WithProfileOverrides(const std::string& username,
                                                          nlohmann::json profile) {
  nlohmann::json overrides = nlohmann::json::object();
  {
    std::lock_guard lock(mutex_);
    if (auto o = profileOverrides_.find(username); o != profileOverrides_.end()) {
      overrides = o->second;
    }
  }
  // Members set to null leave the answer: a provider that sends no "username" is what the
  // console flow's nickname rule is for.
  for (const auto& [key, value] : overrides.items()) {
    if (value.is_null()) {
      profile.erase(key);
    } else {
      // The merge is one level deep: {"nickname": "Bo", "email": null} replaces the nickname and
      // drops the email, while an object given as a value replaces the old member whole.
      profile[key] = value;
    }
  }
  return profile;
}

bool IdentityTestControls::AnswerWithArmedTokenAnswer(httplib::Response& res) {
  std::optional<ArmedAnswer> armed;
  {
    std::lock_guard lock(mutex_);
    // Swapping with an empty optional takes the answer and disarms it in one step, so of two token
    // requests arriving together just one gets it.
    armed.swap(nextTokenAnswer_);
  }
  // res is still untouched here, so the caller can go on to the real grant.
  if (!armed) return false;
  res.status = armed->status;
  std::string contentType = "application/json";
  for (const auto& [name, value] : armed->headers) {
    // A Content-Type of the answer replaces the default rather than joining it.
    if (strcasecmp(name.c_str(), "Content-Type") == 0) {
      contentType = value;
    } else {
      res.set_header(name, value);
    }
  }
  // This waits for the end of the loop because the content type is not settled before then. The
  // body goes out as it was given and need not be JSON.
  res.set_content(armed->body, contentType);
  return true;
}

void IdentityTestControls::ShowRequests(const nlohmann::json&, httplib::Response& res) {
  requests_.Show(res);
}

void IdentityTestControls::ClearRequests(const nlohmann::json&, httplib::Response& res) {
  requests_.Clear(res);
}

void IdentityTestControls::SetAutoApprove(const nlohmann::json& body, httplib::Response& res) {
  const std::string* username = TextMember(body, "username");
  if (username == nullptr) {
    AnswerText(res, 400, "expected {\"username\": \"...\"} (\"\" for the login page)");
    return;
  }
  std::lock_guard lock(mutex_);
  // The name is not looked up here. Authorize does that on each GET and shows the login page when
  // the user store does not have it.
  autoApprove_ = *username;
  AnswerText(res, 200, "set");
}

void IdentityTestControls::OverrideProfile(const nlohmann::json& body, httplib::Response& res) {
  const std::string* username = TextMember(body, "username");
  auto profile = body.find("profile");
  if (username == nullptr || profile == body.end() || !profile->is_object()) {
    AnswerText(res, 400, "expected {\"username\": \"...\", \"profile\": {...}}");
    return;
  }
  std::lock_guard lock(mutex_);
  // This replaces what was set for the user before instead of adding to it, so posting an empty
  // profile object brings the plain profile back.
  profileOverrides_[*username] = *profile;
  AnswerText(res, 200, "set");
}

void IdentityTestControls::SetNextTokenAnswer(const nlohmann::json& body, httplib::Response& res) {
  std::optional<std::int64_t> status = IntegerMember(body, "status");
  const std::string* text = TextMember(body, "body");
  std::optional<std::vector<std::pair<std::string, std::string>>> headers = AnswerHeaders(body);
  // The range is checked on the 64-bit value, before the cast to int below: 4294967496 would
  // otherwise narrow to 200 and pass for a good status.
  if (!status || *status < 100 || *status > 599 || text == nullptr || !headers) {
    AnswerText(
        res, 400,
        "expected {\"status\": N, \"body\": \"...\", \"headers\"?: {\"Name\": \"value\", ...}}");
    return;
  }
  std::lock_guard lock(mutex_);
  // Arming again before a token request has come replaces the waiting answer; there is no queue.
  nextTokenAnswer_ = ArmedAnswer{static_cast<int>(*status), *text, std::move(*headers)};
  AnswerText(res, 200, "armed");
}

std::span<const ControlRoute<IdentityTestControls>> IdentityTestControls::Routes() {
  // The table is static because the returned span only points into it and is used after this call
  // returns.
  static constexpr ControlRoute<IdentityTestControls> kRoutes[] = {
      {Method::kGet, "/_emulator/identity/requests",
       R"(the requests received: [{"method","path","target","query", "headers","grant_type"?}...] )"
       "(no bodies), in order (the last 1000)",
       &IdentityTestControls::ShowRequests},
      {Method::kDelete, "/_emulator/identity/requests", "clear that record",
       &IdentityTestControls::ClearRequests},
      {Method::kPost, "/_emulator/identity/auto-approve",
       R"({"username"}: /authorize logs that user in at once ("" shows the login page again))",
       &IdentityTestControls::SetAutoApprove},
      {Method::kPost, "/_emulator/identity/profile",
       R"({"username","profile":{...}}: members merged into that user's /userinfo answers; )"
       "null removes one",
       &IdentityTestControls::OverrideProfile},
      {Method::kPost, "/_emulator/identity/next-token-answer",
       R"({"status":N, "body":TEXT, "headers"?:{"Name":"value",...}}: the next /oauth/token )"
       "request gets this answer (application/json unless the headers name a Content-Type)",
       &IdentityTestControls::SetNextTokenAnswer},
  };
  return kRoutes;
}

}  // namespace nimbo::emulator
