#include "rest/rest_service.h"

#include <memory>

#include "common/answers.h"
#include "common/bearer.h"
#include "common/json_fields.h"
#include "common/model_names.h"

namespace nimbo::emulator {

namespace {

using httplib::Request;
using httplib::Response;

constexpr std::string_view kModelPattern = R"(/users/([^/]+)/models/([^/]+)/([^/]*))";

// How much of a log one piece of the log route's answer carries: a log is never held whole.
constexpr std::size_t kLogPiece = 64 << 10;
// How long a follower at the end of the log waits before it looks at the status again. Statuses
// the deployments set wake it at once; this is for those that change by themselves (the delayed
// deployments' scheduled ones).
constexpr std::chrono::milliseconds kFollowLook{100};

nlohmann::json RecordJson(const ModelRecord& m) {
  return {{"user", m.key.user}, {"name", m.key.name},     {"tag", m.key.tag}, {"commit", m.commit},
          {"status", m.status}, {"metadata", m.metadata}, {"spec", m.spec}};
}

nlohmann::json ListingJson(const std::vector<ModelRecord>& models) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : models) {
    out.push_back({{"name", m.key.name}, {"tag", m.key.tag}, {"status", m.status}});
  }
  return out;
}

std::string NotFound(const ModelKey& key) { return Describe(key) + " not found"; }

// Answers 400 with the reason when the emulator takes no model of that name (and tag, when
// given); true when it does.
bool RefuseUntakenName(const std::string& name, const std::string* tag, Response& res) {
  Result<> taken = CheckModelNameTaken(name);
  if (taken && tag != nullptr) taken = CheckModelTagTaken(*tag);
  if (taken) return false;
  AnswerText(res, 400, taken.error().message);
  return true;
}

// The model the path names (/users/USER/models/NAME/TAG...); nothing, answered 400 here, for a
// name or tag the emulator never stores (a newline in one would make a row of its own in the
// client's listing).
std::optional<ModelKey> KeyOfPath(const Request& req, Response& res) {
  ModelKey key{req.matches[1].str(), req.matches[2].str(), req.matches[3].str()};
  if (RefuseUntakenName(key.name, &key.tag, res)) return std::nullopt;
  return key;
}

// The base address the client reached us at, for the URLs we hand out.
std::string BaseOf(const Request& req) {
  std::string host = req.get_header_value("Host");
  if (host.empty()) host = req.local_addr + ":" + std::to_string(req.local_port);
  return "http://" + host;
}

}  // namespace

std::span<const Route<RestService>> RestService::Routes() {
  static constexpr Route<RestService> kRoutes[] = {
      {.method = Method::kGet,
       .path = "/ping/USER",
       .pattern = "/ping/(.*)",
       .help = R"(200 "pong" for "Authorization: Bearer T" with a token of USER, 401 otherwise )"
               "(or the status a test forced)",
       .handler = &RestService::Ping},
      {.method = Method::kGet,
       .path = "/url/code?name&user",
       .pattern = "/url/code",
       .help = R"({"url": "http://HOST/git/USER/NAME.git"}, a repository of the Git hosting)",
       .handler = &RestService::RepoUrl,
       .owner = Owner::kQueryUser},
      {.method = Method::kGet,
       .path = "/url/data?cloud&name&path&user&verb",
       .pattern = "/url/data",
       .help = R"({"url": a signed URL of the asset storage, valid 15 minutes}; 400 for a path )"
               R"(with "", "." or ".." elements, or a user or name with "/")",
       .handler = &RestService::DataUrl,
       .owner = Owner::kQueryUser},
      {.method = Method::kGet,
       .path = "/users/USER/models",
       .pattern = "/users/([^/]+)/models",
       .help = R"([{"name","tag","status"}...] of the user's models ([] when none))",
       .handler = &RestService::ListModels,
       .owner = Owner::kPathUser},
      {.method = Method::kGet,
       .path = "/users/USER/models/NAME",
       .pattern = "/users/([^/]+)/models/([^/]+)",
       .help = "the tags of model NAME, in the same form",
       .handler = &RestService::ListTags,
       .owner = Owner::kPathUser},
      {.method = Method::kGet,
       .path = "/users/USER/models/NAME/TAG",
       .pattern = kModelPattern,
       .help = R"(the record {"user","name","tag","commit", "status","metadata","spec"}; 404 )"
               "with a text body when unknown",
       .handler = &RestService::ModelGet,
       .owner = Owner::kPathUser},
      {.method = Method::kPut,
       .path = "/users/USER/models/NAME/TAG",
       .pattern = kModelPattern,
       .help = R"(stores {"commit","metadata","spec"}; a new model is INACTIVE)",
       .handler = &RestService::ModelPut,
       .owner = Owner::kPathUser},
      {.method = Method::kPost,
       .path = "/users/USER/models/NAME/TAG",
       .pattern = kModelPattern,
       .help = R"({"action":"deploy"}: DEPLOYING, then LIVE once the model's driver answers )"
               "(FAILED when it ends first or does not answer within the start limit; with "
               R"(--fake-deployments LIVE after the delay); {"action":"teardown"}: )"
               "TEARING_DOWN, then INACTIVE once the driver has stopped",
       .handler = &RestService::ModelPost,
       .owner = Owner::kPathUser},
      {.method = Method::kDelete,
       .path = "/users/USER/models/NAME/TAG",
       .pattern = kModelPattern,
       .help = "removes the record and its log, its deployment torn down first",
       .handler = &RestService::ModelDelete,
       .owner = Owner::kPathUser},
      {.method = Method::kGet,
       .path = "/users/USER/models/NAME/TAG/log?follow=B",
       .pattern = "/users/([^/]+)/models/([^/]+)/([^/]*)/log",
       .help = "the log of the current deployment so far (streamed, at most --log-limit of it "
               "kept, a first line saying how much older log was dropped): the driver's standard "
               "output and error, line by line, and the emulator's lines about the deployment; "
               "with follow=true a stream that grows as lines are written and ends once the "
               "deployment ends (FAILED or INACTIVE), the model is gone, or a test ends it",
       .handler = &RestService::Log,
       .owner = Owner::kPathUser},
  };
  return kRoutes;
}

void RestService::Mount(httplib::Server& server, TestControls controls) {
  MountRoutes(server, *this, Routes(), &RestService::Admit);
  // The control routes are not recorded: the record shows what the client under test sent.
  MountControlRoutes(server, *this, ControlRoutes(), controls);
}

bool RestService::Admit(const Route<RestService>& route, const Request& req, Response& res) {
  requests_.Add(RecordedRequest(req, RecordBody::kIncluded));
  switch (route.owner) {
    case Owner::kNone:
      break;
    case Owner::kPathUser:
      if (!AdmitUser(store_, req.matches[1].str(), req, res)) return false;
      break;
    case Owner::kQueryUser:
      if (req.get_param_value("user").empty()) {
        AnswerText(res, 400, "missing query parameter user");
        return false;
      }
      if (!AdmitUser(store_, req.get_param_value("user"), req, res)) return false;
      break;
  }
  CannedAnswer answer;
  {
    std::lock_guard lock(mu_);
    auto it = answerNext_.find({req.method, req.path});
    if (it == answerNext_.end()) return true;
    answer = std::move(it->second);
    answerNext_.erase(it);
  }
  res.status = answer.status;
  res.set_content(answer.body, answer.contentType);
  return false;
}

std::optional<ModelRecord> RestService::FindModel(const Request& req, Response& res) {
  const std::optional<ModelKey> checked = KeyOfPath(req, res);
  if (!checked) return std::nullopt;
  const ModelKey& key = *checked;
  Result<std::optional<ModelRecord>> model = store_.GetModel(key);
  if (!model) {
    AnswerFailure(res, model.error());
    return std::nullopt;
  }
  if (!*model) AnswerText(res, 404, NotFound(key));
  return *model;
}

Result<bool> RestService::FollowEnds(const ModelKey& key, const CappedLog& log, int endsAtStart) {
  if (log.Removed()) return true;
  Result<std::optional<ModelRecord>> model = store_.GetModel(key);
  if (!model) return std::unexpected(model.error());
  if (!*model || (*model)->status == "INACTIVE" || (*model)->status == "FAILED") return true;
  std::lock_guard lock(mu_);
  return followEnds_[key] != endsAtStart;
}

void RestService::Ping(const Request& req, Response& res) {
  {
    std::lock_guard lock(mu_);
    if (pingStatus_ != 0) return AnswerText(res, pingStatus_, "service unavailable");
  }
  Result<std::optional<std::string>> owner = BearerUser(store_, req);
  if (!owner) return AnswerFailure(res, owner.error());
  // Any token but the user's own, or none, means "not logged in" to the client.
  if (*owner && **owner == req.matches[1].str()) return AnswerText(res, 200, "pong");
  AnswerText(res, 401, "unauthorized");
}

void RestService::RepoUrl(const Request& req, Response& res) {
  const std::string user = req.get_param_value("user");
  const std::string name = req.get_param_value("name");
  if (user.empty() || name.empty()) return AnswerText(res, 400, "user and name are required");
  if (RefuseUntakenName(name, nullptr, res)) return;
  AnswerJson(res, 200, {{"url", BaseOf(req) + "/git/" + user + "/" + name + ".git"}});
}

void RestService::DataUrl(const Request& req, Response& res) {
  std::map<std::string, std::string> params;
  for (const char* key : {"cloud", "name", "path", "user", "verb"}) {
    if (!req.has_param(key)) {
      return AnswerText(res, 400, std::string("missing query parameter ") + key);
    }
    params[key] = req.get_param_value(key);
  }
  if (RefuseUntakenName(params["name"], nullptr, res)) return;
  auto url =
      signDataUrl_(BaseOf(req), params["user"], params["name"], params["path"], params["verb"]);
  if (!url) return AnswerText(res, 400, url.error().message);
  AnswerJson(res, 200, {{"url", *url}});
}

void RestService::ListModels(const Request& req, Response& res) {
  auto models = store_.ListModels(req.matches[1].str());
  if (!models) return AnswerFailure(res, models.error());
  AnswerJson(res, 200, ListingJson(*models));
}

void RestService::ListTags(const Request& req, Response& res) {
  if (RefuseUntakenName(req.matches[2].str(), nullptr, res)) return;
  auto tags = store_.ListTags(req.matches[1].str(), req.matches[2].str());
  if (!tags) return AnswerFailure(res, tags.error());
  AnswerJson(res, 200, ListingJson(*tags));
}

void RestService::ModelGet(const Request& req, Response& res) {
  if (std::optional<ModelRecord> model = FindModel(req, res)) {
    AnswerJson(res, 200, RecordJson(*model));
  }
}

void RestService::ModelPut(const Request& req, Response& res) {
  Result<nlohmann::json> body = ParseJsonObject(req.body);
  if (!body) return AnswerText(res, 400, "the body is not a JSON object: " + body.error().message);
  const std::optional<ModelKey> key = KeyOfPath(req, res);
  if (!key) return;
  const ModelRecord record{*key, TextMemberOr(*body, "commit"), TextMemberOr(*body, "metadata"),
                           TextMemberOr(*body, "spec"), ""};
  if (auto stored = store_.PutModel(record); !stored) {
    return AnswerFailure(res, stored.error());
  }
  AnswerText(res, 200, "stored");
}

void RestService::ModelPost(const Request& req, Response& res) {
  Result<nlohmann::json> body = ParseJsonObject(req.body);
  const std::string action = body ? TextMemberOr(*body, "action") : "";
  if (action != "deploy" && action != "teardown") {
    return AnswerText(res, 400, "unknown action; expected {\"action\":\"deploy\"} or teardown");
  }
  {
    std::lock_guard lock(mu_);
    auto refusal = refuseNext_.find(action);
    if (refusal != refuseNext_.end()) {
      Refusal r = refusal->second;
      refuseNext_.erase(refusal);
      return AnswerText(res, r.status, r.body);
    }
  }
  std::optional<ModelRecord> model = FindModel(req, res);
  if (!model) return;
  const ModelKey& key = model->key;
  Result<> started = action == "deploy" ? deployments_.Deploy(key) : deployments_.Teardown(key);
  if (!started) return AnswerFailure(res, started.error());
  Notify(key);
  AnswerText(res, 200, action == "deploy" ? "deployment started" : "teardown started");
}

void RestService::ModelDelete(const Request& req, Response& res) {
  const std::optional<ModelKey> checked = KeyOfPath(req, res);
  if (!checked) return;
  const ModelKey& key = *checked;
  // Nothing may run for a record that is gone, nor write to its log afterwards. The log goes
  // before the record: on a full disk, the room it frees is room the record's deletion may need,
  // and a model made again under the name starts with an empty log.
  deployments_.Remove(key);
  logs_.Remove(key);
  auto deleted = store_.DeleteModel(key);
  if (!deleted) return AnswerFailure(res, deleted.error());
  if (!*deleted) return AnswerText(res, 404, NotFound(key));
  AnswerText(res, 200, "deleted");
}

void RestService::Log(const Request& req, Response& res) {
  std::optional<ModelRecord> model = FindModel(req, res);
  if (!model) return;
  const ModelKey key = model->key;
  const bool follow = req.get_param_value("follow") == "true";
  int endsAtStart;
  {
    std::lock_guard lock(mu_);
    endsAtStart = followEnds_[key];
  }
  std::shared_ptr<CappedLog> log = logs_.Of(key);
  auto cursor = std::make_shared<LogCursor>(log, log->Begin());
  // A plain read ends where the log ended when it was asked for, however fast it grows.
  const std::uint64_t until = follow ? UINT64_MAX : log->End();
  res.set_chunked_content_provider(
      "text/plain; charset=utf-8",
      [this, key, follow, endsAtStart, cursor, until](std::size_t, httplib::DataSink& sink) {
        Result<std::string> piece = cursor->Next(kLogPiece, until);
        if (!piece) return false;  // a file could not be read: the stream breaks off
        if (!piece->empty()) return sink.write(piece->data(), piece->size());
        if (!follow) {
          sink.done();
          return true;
        }
        // At the end: the stream ends with the deployment or the model, or when a test ends it;
        // otherwise it waits for the next line.
        Result<bool> ended = FollowEnds(key, cursor->log(), endsAtStart);
        if (!ended) return false;
        if (*ended) {
          // The last lines (a stopping driver's) may have come after the read above.
          const std::uint64_t end = cursor->log().End();
          for (;;) {
            Result<std::string> last = cursor->Next(kLogPiece, end);
            if (!last) return false;
            if (last->empty()) break;
            if (!sink.write(last->data(), last->size())) return false;
          }
          sink.done();
          return true;
        }
        if (!sink.is_writable()) return false;
        cursor->log().WaitBeyond(cursor->position(), kFollowLook);
        return true;
      });
}

}  // namespace nimbo::emulator
