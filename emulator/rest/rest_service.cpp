#include "rest/rest_service.h"

#include <memory>

#include "common/answers.h"
#include "common/bearer.h"
#include "common/json_fields.h"

namespace nimbo::emulator {

namespace {

using httplib::Request;
using httplib::Response;

constexpr std::string_view kModelPattern = R"(/users/([^/]+)/models/([^/]+)/([^/]*))";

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

ModelKey KeyOfPath(const Request& req) {
  return {req.matches[1].str(), req.matches[2].str(), req.matches[3].str()};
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
       .help = "the log so far: the driver's standard output and error, line by line, and the "
               "emulator's lines about the deployment; with follow=true a chunked stream that "
               "grows as lines are written and ends once the model is INACTIVE (or gone) or a "
               "test ends it",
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
  const ModelKey key = KeyOfPath(req);
  Result<std::optional<ModelRecord>> model = store_.GetModel(key);
  if (!model) {
    AnswerText(res, 500, model.error().message);
    return std::nullopt;
  }
  if (!*model) AnswerText(res, 404, NotFound(key));
  return *model;
}

void RestService::Notify() { changed_.notify_all(); }

void RestService::Ping(const Request& req, Response& res) {
  {
    std::lock_guard lock(mu_);
    if (pingStatus_ != 0) return AnswerText(res, pingStatus_, "service unavailable");
  }
  Result<std::optional<std::string>> owner = BearerUser(store_, req);
  if (!owner) return AnswerText(res, 500, owner.error().message);
  // Any token but the user's own, or none, means "not logged in" to the client.
  if (*owner && **owner == req.matches[1].str()) return AnswerText(res, 200, "pong");
  AnswerText(res, 401, "unauthorized");
}

void RestService::RepoUrl(const Request& req, Response& res) {
  const std::string user = req.get_param_value("user");
  const std::string name = req.get_param_value("name");
  if (user.empty() || name.empty()) return AnswerText(res, 400, "user and name are required");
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
  auto url =
      signDataUrl_(BaseOf(req), params["user"], params["name"], params["path"], params["verb"]);
  if (!url) return AnswerText(res, 400, url.error().message);
  AnswerJson(res, 200, {{"url", *url}});
}

void RestService::ListModels(const Request& req, Response& res) {
  auto models = store_.ListModels(req.matches[1].str());
  if (!models) return AnswerText(res, 500, models.error().message);
  AnswerJson(res, 200, ListingJson(*models));
}

void RestService::ListTags(const Request& req, Response& res) {
  auto tags = store_.ListTags(req.matches[1].str(), req.matches[2].str());
  if (!tags) return AnswerText(res, 500, tags.error().message);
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
  const ModelRecord record{KeyOfPath(req), TextMemberOr(*body, "commit"),
                           TextMemberOr(*body, "metadata"), TextMemberOr(*body, "spec"), ""};
  if (auto stored = store_.PutModel(record); !stored) {
    return AnswerText(res, 500, stored.error().message);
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
  if (!FindModel(req, res)) return;
  const ModelKey key = KeyOfPath(req);
  Result<> started = action == "deploy" ? deployments_.Deploy(key) : deployments_.Teardown(key);
  if (!started) return AnswerText(res, 500, started.error().message);
  Notify();
  AnswerText(res, 200, action == "deploy" ? "deployment started" : "teardown started");
}

void RestService::ModelDelete(const Request& req, Response& res) {
  const ModelKey key = KeyOfPath(req);
  // Nothing may run for a record that is gone, nor write to its log afterwards.
  deployments_.Remove(key);
  auto deleted = store_.DeleteModel(key);
  if (!deleted) return AnswerText(res, 500, deleted.error().message);
  if (!*deleted) return AnswerText(res, 404, NotFound(key));
  Notify();
  AnswerText(res, 200, "deleted");
}

void RestService::Log(const Request& req, Response& res) {
  if (!FindModel(req, res)) return;
  const ModelKey key = KeyOfPath(req);
  if (req.get_param_value("follow") != "true") {
    auto chunks = store_.ReadLog(key, 0);
    if (!chunks) return AnswerText(res, 500, chunks.error().message);
    std::string all;
    for (const auto& chunk : *chunks) all += chunk.text;
    return AnswerText(res, 200, all);
  }
  int endsAtStart;
  {
    std::lock_guard lock(mu_);
    endsAtStart = followEnds_[key];
  }
  auto seen = std::make_shared<std::int64_t>(0);
  res.set_chunked_content_provider(
      "text/plain; charset=utf-8",
      [this, key, endsAtStart, seen](std::size_t, httplib::DataSink& sink) {
        auto chunks = store_.ReadLog(key, *seen);
        if (!chunks) return false;  // the database failed: the stream breaks off
        for (const auto& chunk : *chunks) {
          if (!sink.write(chunk.text.data(), chunk.text.size())) return false;
          *seen = chunk.seq;
        }
        if (!chunks->empty()) return true;
        // Nothing new: the stream ends when the model has been torn down or is gone, or when a
        // test ends it; otherwise wait for the next change.
        auto model = store_.GetModel(key);
        if (!model) return false;
        bool ended = !*model || (*model)->status == "INACTIVE";
        std::unique_lock lock(mu_);
        ended = ended || followEnds_[key] != endsAtStart;
        if (ended) {
          lock.unlock();
          // The last lines (a stopping driver's) may have come after the read above.
          auto last = store_.ReadLog(key, *seen);
          if (!last) return false;
          for (const auto& chunk : *last) {
            if (!sink.write(chunk.text.data(), chunk.text.size())) return false;
            *seen = chunk.seq;
          }
          sink.done();
          return true;
        }
        if (!sink.is_writable()) return false;
        changed_.wait_for(lock, std::chrono::milliseconds(20));
        return true;
      });
}

}  // namespace nimbo::emulator
