// The REST API's control routes: through them the tests add users and models, force statuses and
// answers, and read what the client sent.
#include "common/answers.h"
#include "common/disk_full.h"
#include "common/json_fields.h"
#include "rest/rest_service.h"

namespace nimbo::emulator {

namespace {

using httplib::Response;

// The model a control request names.
ModelKey KeyOf(const nlohmann::json& body) {
  // Nothing is checked here. PutModel refuses an empty user or name itself; the other routes pass
  // the key on as it is.
  return {TextMemberOr(body, "user"), TextMemberOr(body, "name"), TextMemberOr(body, "tag")};
}

// The HTTP status a control request asks for (fallback when it names none); fails when it names
// one that HTTP has not.
Result<int> StatusMember(const nlohmann::json& body, int fallback) {
  // Three outcomes are kept apart: a bad value is an error, an absent one takes the fallback, and
  // a good one fits an int because it is at most 599.
  Result<std::optional<std::int64_t>> status = IntegerMemberIn(body, "status", 100, 599);
  if (!status) return std::unexpected(status.error());
  return *status ? static_cast<int>(**status) : fallback;
}

}  // namespace

std::span<const ControlRoute<RestService>> RestService::ControlRoutes() {
  // Static, so the span returned stays valid after the call.
  static constexpr ControlRoute<RestService> kRoutes[] = {
      {Method::kGet, "/_emulator/requests",
       "every request received: "
       R"([{"method","path","target","query","headers","body"}...], in order (the last 1000; )"
       R"(a body cut at 16 KiB has "body_size" beside it))",
       &RestService::ShowRequests},
      {Method::kDelete, "/_emulator/requests", "clear that record", &RestService::ClearRequests},
      {Method::kPost, "/_emulator/users",
       R"({"username","password","nickname","token"?} adds a user -> {"token"})",
       &RestService::AddUser},
      {Method::kPost, "/_emulator/models",
       R"({"user","name","tag","status"?,"commit"?,"metadata"?,"spec"?} creates or )"
       "replaces a model",
       &RestService::PutModel},
      {Method::kPost, "/_emulator/status", R"({"user","name","tag","status"} forces a status)",
       &RestService::ForceStatus},
      {Method::kPost, "/_emulator/refuse",
       R"({"action":"deploy"|"teardown","status":N,"body":TEXT} refuses the next such )"
       "request with that answer (status 100-599, 500 by default)",
       &RestService::RefuseNext},
      {Method::kPost, "/_emulator/answer",
       R"({"method","path","status"?,"body","content_type"?} the next METHOD request to )"
       "PATH (decoded) gets this answer instead of the route's (still recorded; status 200 and "
       "JSON by default)",
       &RestService::AnswerNext},
      {Method::kPost, "/_emulator/config",
       R"({"never_live":B,"ping_status":N,"delay_ms":N} (each optional; ping_status 0 )"
       "restores the token check, else 100-599; delay_ms 0 to 86400000); answers the settings",
       &RestService::Configure},
      {Method::kPost, "/_emulator/log", R"({"user","name","tag","text"} appends to a model's log)",
       &RestService::AppendLog},
      {Method::kPost, "/_emulator/end-follow",
       R"({"user","name","tag"} ends the followed logs of that model)", &RestService::EndFollow},
  };
  return kRoutes;
}

void RestService::ShowRequests(const nlohmann::json&, Response& res) { requests_.Show(res); }

void RestService::ClearRequests(const nlohmann::json&, Response& res) { requests_.Clear(res); }

void RestService::AddUser(const nlohmann::json& body, Response& res) {
  const std::string username = TextMemberOr(body, "username");
  if (username.empty()) return AnswerText(res, 400, "username is required");
  // The user is added before any token, because both token calls below name that user. Without a
  // nickname the username serves as one.
  if (auto added = store_.AddUser(username, TextMemberOr(body, "password"),
                                  TextMemberOr(body, "nickname", username));
      !added) {
    return AnswerFailure(res, added.error());
  }
  const std::string chosen = TextMemberOr(body, "token");
  // A token chosen by the test is stored and returned as given, which lets a test use a fixed
  // value; otherwise the store issues one.
  if (!chosen.empty()) {
    if (auto t = store_.AddToken(username, chosen); !t) {
      return AnswerFailure(res, t.error());
    }
    return AnswerJson(res, 200, {{"token", chosen}});
  }
  auto token = store_.IssueToken(username);
  if (!token) return AnswerFailure(res, token.error());
  AnswerJson(res, 200, {{"token", *token}});
}

void RestService::PutModel(const nlohmann::json& body, Response& res) {
  // A status left out becomes INACTIVE, and it is applied to an existing model too: putting a LIVE
  // model again without "status" makes it INACTIVE.
  const ModelRecord record{KeyOf(body), TextMemberOr(body, "commit"),
                           TextMemberOr(body, "metadata"), TextMemberOr(body, "spec"),
                           TextMemberOr(body, "status", "INACTIVE")};
  // Only user and name are required; an empty tag is not refused here.
  if (record.key.user.empty() || record.key.name.empty()) {
    return AnswerText(res, 400, "user and name are required");
  }
  if (auto stored = store_.PutModel(record); !stored) {
    return AnswerFailure(res, stored.error());
  }
  // An existing model keeps its status through PutModel; the control route sets it.
  if (auto set = store_.SetStatus(record.key, record.status); !set) {
    return AnswerFailure(res, set.error());
  }
  // Comes after both writes, so whoever reacts to it finds the record and its status already in
  // the store.
  Notify(record.key);
  AnswerText(res, 200, "created");
}

void RestService::ForceStatus(const nlohmann::json& body, Response& res) {
  if (auto set = store_.SetStatus(KeyOf(body), TextMemberOr(body, "status")); !set) {
    // A full disk is told apart from the other failures, which are answered as 404 with the
    // store's own message. Without this test a full disk would look like an unknown model.
    return IsDiskFull(set.error()) ? AnswerFailure(res, set.error())
                                   : AnswerText(res, 404, set.error().message);
  }
  Notify(KeyOf(body));
  AnswerText(res, 200, "set");
}

void RestService::RefuseNext(const nlohmann::json& body, Response& res) {
  const std::string action = TextMemberOr(body, "action");
  if (action != "deploy" && action != "teardown") {
    return AnswerText(res, 400, "action must be deploy or teardown");
  }
  Result<int> status = StatusMember(body, 500);
  // A bad status returns before anything is armed, so a refusal armed earlier stays in place.
  if (!status) return AnswerText(res, 400, status.error().message);
  {
    std::lock_guard lock(mu_);
    // Kept by action, so a refusal for deploy and one for teardown can be armed side by side,
    // while arming the same action again replaces the earlier refusal.
    refuseNext_[action] = {*status, TextMemberOr(body, "body")};
  }
  AnswerText(res, 200, "armed");
}

void RestService::AnswerNext(const nlohmann::json& body, Response& res) {
  const std::string method = TextMemberOr(body, "method");
  const std::string path = TextMemberOr(body, "path");
  // The path must begin with "/" as request paths do. The method is kept as written, without a
  // change of case.
  if (method.empty() || !path.starts_with("/")) {
    return AnswerText(res, 400, "method and an absolute path are required");
  }
  Result<int> status = StatusMember(body, 200);
  if (!status) return AnswerText(res, 400, status.error().message);
  {
    std::lock_guard lock(mu_);
    // The key is method and path together, so GET and POST on one path can be armed separately.
    // Arming the same pair again replaces the answer that was waiting.
    answerNext_[{method, path}] = {*status, TextMemberOr(body, "body"),
                                   TextMemberOr(body, "content_type", "application/json")};
  }
  AnswerText(res, 200, "armed");
}

void RestService::Configure(const nlohmann::json& body, Response& res) {
  const Result<std::optional<std::int64_t>> ping = IntegerMemberIn(body, "ping_status", 0, 599);
  // The range check lets 0 to 599 through, and this closes the gap from 1 to 99: 0 and 200 pass,
  // 50 is refused. It runs before the deployments are configured, so a bad ping_status changes
  // none of their settings.
  if (!ping || (*ping && **ping != 0 && **ping < 100)) {
    return AnswerText(res, 400, "ping_status must be 0 (the token check) or from 100 to 599");
  }
  // The deployments check and apply their own settings first, so a bad one changes nothing.
  Result<nlohmann::json> settings = deployments_.Configure(body);
  if (!settings) return AnswerText(res, 400, settings.error().message);
  // Taken only now, so that mu_ is not held while the deployments apply their settings. It then
  // covers both the change of pingStatus_ and the reading of it for the answer.
  std::lock_guard lock(mu_);
  // This asks whether the member was given, not whether it is nonzero: a given 0 is stored, and an
  // absent one leaves the setting alone.
  if (*ping) pingStatus_ = static_cast<int>(**ping);
  (*settings)["ping_status"] = pingStatus_;
  // The answer carries the ping_status in force even when the request did not name it, so a
  // request that names no setting can be used to read them.
  AnswerJson(res, 200, *settings);
}

void RestService::AppendLog(const nlohmann::json& body, Response& res) {
  // As a deployment's lines go: into the model's log, cut rather than refused on a full disk.
  logs_.Append(KeyOf(body), TextMemberOr(body, "text"));
  // Text that was cut for want of disk space gets this same answer, so a 200 does not promise that
  // all of it was kept.
  AnswerText(res, 200, "appended");
}

void RestService::EndFollow(const nlohmann::json& body, Response& res) {
  {
    std::lock_guard lock(mu_);
    // A count that only goes up here, so no one has to reset it: the first request for a model
    // makes it 1, the next 2, and each is a visible change.
    ++followEnds_[KeyOf(body)];
  }
  // The count is raised first, so whoever this wakes can see the change, and the block above has
  // released mu_ by then, so Notify does not run under it.
  Notify(KeyOf(body));
  AnswerText(res, 200, "ended");
}

}  // namespace nimbo::emulator
