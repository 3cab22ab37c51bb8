#include "rest.h"

#include <algorithm>

#include "api/http.h"

namespace nimbo::emulator {

namespace {

using httplib::Request;
using httplib::Response;

const char* const kModelRoute = R"(/users/([^/]+)/models/([^/]+)/([^/]*))";

void Text(Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "text/plain; charset=utf-8");
}

void Json(Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  // A recorded body that is not UTF-8 is shown with replacement characters rather than lost.
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  "application/json");
}

nlohmann::json RecordJson(const ModelRecord& m) {
  return {{"user", m.user},     {"name", m.name},         {"tag", m.tag},  {"commit", m.commit},
          {"status", m.status}, {"metadata", m.metadata}, {"spec", m.spec}};
}

nlohmann::json ListingJson(const std::vector<ModelRecord>& models) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& m : models)
    out.push_back({{"name", m.name}, {"tag", m.tag}, {"status", m.status}});
  return out;
}

std::string NotFound(const std::string& user, const std::string& name, const std::string& tag) {
  return "model " + name + ":" + tag + " of user " + user + " not found";
}

// The base address the client reached us at, for the placeholder URLs we hand out.
std::string BaseOf(const Request& req) {
  std::string host = req.get_header_value("Host");
  if (host.empty()) host = req.local_addr + ":" + std::to_string(req.local_port);
  return "http://" + host;
}

std::optional<nlohmann::json> ParseObject(const std::string& body) {
  try {
    auto j = nlohmann::json::parse(body);
    if (j.is_object()) return j;
  } catch (const nlohmann::json::exception&) {
  }
  return std::nullopt;
}

std::string Str(const nlohmann::json& o, const char* key, const std::string& fallback = "") {
  auto it = o.find(key);
  return (it != o.end() && it->is_string()) ? it->get<std::string>() : fallback;
}

}  // namespace

void RestService::Record(const Request& req) {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : req.headers) {
    // httplib adds the peer's and our own address as pseudo-headers; they were never sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    headers[name] = value;
  }
  const auto q = req.target.find('?');
  nlohmann::json entry = {
      {"method", req.method},
      {"path", req.path},
      {"target", req.target},
      {"query", q == std::string::npos ? std::string() : req.target.substr(q + 1)},
      {"headers", headers},
      {"body", req.body},
  };
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(entry));
}

bool RestService::AnswerCanned(const Request& req, Response& res) {
  CannedAnswer answer;
  {
    std::lock_guard lock(mu_);
    auto it = answerNext_.find({req.method, req.path});
    if (it == answerNext_.end()) return false;
    answer = std::move(it->second);
    answerNext_.erase(it);
  }
  res.status = answer.status;
  res.set_content(answer.body, answer.contentType);
  return true;
}

void RestService::Notify() { changed_.notify_all(); }

void RestService::Mount(httplib::Server& server) {
  auto bind = [this](void (RestService::*handler)(const Request&, Response&)) {
    return [this, handler](const Request& req, Response& res) {
      Record(req);
      if (AnswerCanned(req, res)) return;
      (this->*handler)(req, res);
    };
  };
  server.Get(R"(/ping/(.*))", bind(&RestService::Ping));
  server.Get("/url/code", bind(&RestService::RepoUrl));
  server.Get("/url/data", bind(&RestService::DataUrl));
  server.Get(R"(/users/([^/]+)/models)", bind(&RestService::ListModels));
  server.Get(R"(/users/([^/]+)/models/([^/]+))", bind(&RestService::ListTags));
  server.Get(std::string(kModelRoute) + "/log", bind(&RestService::Log));
  server.Get(kModelRoute, bind(&RestService::ModelGet));
  server.Put(kModelRoute, bind(&RestService::ModelPut));
  server.Post(kModelRoute, bind(&RestService::ModelPost));
  server.Delete(kModelRoute, bind(&RestService::ModelDelete));

  // The control routes are not recorded: the record shows what the client under test sent.
  auto control = [this](const Request& req, Response& res) {
    Control(req.matches[1].str(), req, res);
  };
  server.Get(R"(/_emulator/([a-z-]+))", control);
  server.Post(R"(/_emulator/([a-z-]+))", control);
  server.Delete(R"(/_emulator/([a-z-]+))", control);
}

void RestService::Ping(const Request& req, Response& res) {
  {
    std::lock_guard lock(mu_);
    if (pingStatus_ != 0) return Text(res, pingStatus_, "service unavailable");
  }
  const std::string user = req.matches[1].str();
  const std::string auth = req.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  if (auth.starts_with(prefix)) {
    auto owner = store_.UserForToken(auth.substr(prefix.size()));
    if (owner && *owner == user) return Text(res, 200, "pong");
  }
  Text(res, 401, "unauthorized");
}

void RestService::RepoUrl(const Request& req, Response& res) {
  const std::string user = req.get_param_value("user");
  const std::string name = req.get_param_value("name");
  if (user.empty() || name.empty()) return Text(res, 400, "user and name are required");
  Json(res, 200, {{"url", BaseOf(req) + "/git/" + user + "/" + name + ".git"}});
}

void RestService::DataUrl(const Request& req, Response& res) {
  std::map<std::string, std::string> params;
  for (const char* key : {"cloud", "name", "path", "user", "verb"}) {
    if (!req.has_param(key)) return Text(res, 400, std::string("missing query parameter ") + key);
    params[key] = req.get_param_value(key);
  }
  if (options_.signDataUrl) {
    auto url = options_.signDataUrl(BaseOf(req), params["user"], params["name"], params["path"],
                                    params["verb"]);
    if (!url) return Text(res, 400, url.error().message);
    return Json(res, 200, {{"url", *url}});
  }
  params["signature"] = "emulator";
  Json(res, 200, {{"url", BaseOf(req) + "/storage?" + FormEncode(params)}});
}

void RestService::ListModels(const Request& req, Response& res) {
  Json(res, 200, ListingJson(store_.ListModels(req.matches[1].str())));
}

void RestService::ListTags(const Request& req, Response& res) {
  Json(res, 200, ListingJson(store_.ListTags(req.matches[1].str(), req.matches[2].str())));
}

void RestService::ModelGet(const Request& req, Response& res) {
  const std::string user = req.matches[1], name = req.matches[2], tag = req.matches[3];
  auto model = store_.GetModel(user, name, tag);
  if (!model) return Text(res, 404, NotFound(user, name, tag));
  Json(res, 200, RecordJson(*model));
}

void RestService::ModelPut(const Request& req, Response& res) {
  auto body = ParseObject(req.body);
  if (!body) return Text(res, 400, "the body is not a JSON object");
  ModelRecord record{req.matches[1],
                     req.matches[2],
                     req.matches[3],
                     Str(*body, "commit"),
                     Str(*body, "metadata"),
                     Str(*body, "spec"),
                     ""};
  if (auto stored = store_.PutModel(record); !stored) {
    return Text(res, 500, stored.error().message);
  }
  Text(res, 200, "stored");
}

void RestService::ModelPost(const Request& req, Response& res) {
  const std::string user = req.matches[1], name = req.matches[2], tag = req.matches[3];
  auto body = ParseObject(req.body);
  const std::string action = body ? Str(*body, "action") : "";
  if (action != "deploy" && action != "teardown") {
    return Text(res, 400, "unknown action; expected {\"action\":\"deploy\"} or teardown");
  }
  {
    std::lock_guard lock(mu_);
    auto refusal = refuseNext_.find(action);
    if (refusal != refuseNext_.end()) {
      Refusal r = refusal->second;
      refuseNext_.erase(refusal);
      return Text(res, r.status, r.body);
    }
  }
  if (!store_.GetModel(user, name, tag)) return Text(res, 404, NotFound(user, name, tag));
  bool neverLive;
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu_);
    neverLive = neverLive_;
    delay = options_.delay;
  }
  Result<> set;
  if (action == "deploy") {
    set = neverLive ? store_.SetStatus(user, name, tag, "DEPLOYING")
                    : store_.SetStatus(user, name, tag, "DEPLOYING", "LIVE", delay);
  } else {
    set = store_.SetStatus(user, name, tag, "TEARING_DOWN", "INACTIVE", delay);
  }
  if (!set) return Text(res, 500, set.error().message);
  Notify();
  Text(res, 200, action == "deploy" ? "deployment started" : "teardown started");
}

void RestService::ModelDelete(const Request& req, Response& res) {
  const std::string user = req.matches[1], name = req.matches[2], tag = req.matches[3];
  auto deleted = store_.DeleteModel(user, name, tag);
  if (!deleted) return Text(res, 500, deleted.error().message);
  if (!*deleted) return Text(res, 404, NotFound(user, name, tag));
  Notify();
  Text(res, 200, "deleted");
}

void RestService::Log(const Request& req, Response& res) {
  const std::string user = req.matches[1], name = req.matches[2], tag = req.matches[3];
  if (!store_.GetModel(user, name, tag)) return Text(res, 404, NotFound(user, name, tag));
  if (req.get_param_value("follow") != "true") {
    std::string all;
    for (const auto& chunk : store_.ReadLog(user, name, tag, 0)) all += chunk.text;
    return Text(res, 200, all);
  }
  const ModelKey key{user, name, tag};
  int endsAtStart;
  {
    std::lock_guard lock(mu_);
    endsAtStart = followEnds_[key];
  }
  auto seen = std::make_shared<std::int64_t>(0);
  res.set_chunked_content_provider(
      "text/plain; charset=utf-8",
      [this, key, endsAtStart, seen](std::size_t, httplib::DataSink& sink) {
        const auto& [user, name, tag] = key;
        auto chunks = store_.ReadLog(user, name, tag, *seen);
        for (const auto& chunk : chunks) {
          if (!sink.write(chunk.text.data(), chunk.text.size())) return false;
          *seen = chunk.seq;
        }
        if (!chunks.empty()) return true;
        // Nothing new: the stream ends when the model is (being) torn down or gone, or when a
        // test ends it; otherwise wait for the next change.
        auto model = store_.GetModel(user, name, tag);
        bool ended = !model || model->status == "INACTIVE" || model->status == "TEARING_DOWN";
        std::unique_lock lock(mu_);
        ended = ended || followEnds_[key] != endsAtStart;
        if (ended) {
          lock.unlock();
          sink.done();
          return true;
        }
        if (!sink.is_writable()) return false;
        changed_.wait_for(lock, std::chrono::milliseconds(20));
        return true;
      });
}

void RestService::Control(const std::string& what, const Request& req, Response& res) {
  nlohmann::json body = nlohmann::json::object();
  if (req.method == "POST") {
    auto parsed = ParseObject(req.body.empty() ? "{}" : req.body);
    if (!parsed) return Text(res, 400, "the body is not a JSON object");
    body = *parsed;
  }
  const std::string user = Str(body, "user"), name = Str(body, "name"), tag = Str(body, "tag");
  if (what == "requests") {
    std::lock_guard lock(mu_);
    if (req.method == "DELETE") {
      requests_ = nlohmann::json::array();
      return Text(res, 200, "cleared");
    }
    return Json(res, 200, requests_);
  }
  if (req.method != "POST") return Text(res, 405, "use POST");
  if (what == "users") {
    const std::string username = Str(body, "username");
    if (username.empty()) return Text(res, 400, "username is required");
    if (auto added =
            store_.AddUser(username, Str(body, "password"), Str(body, "nickname", username));
        !added) {
      return Text(res, 500, added.error().message);
    }
    const std::string chosen = Str(body, "token");
    if (!chosen.empty()) {
      if (auto t = store_.AddToken(username, chosen); !t) return Text(res, 500, t.error().message);
      return Json(res, 200, {{"token", chosen}});
    }
    auto token = store_.IssueToken(username);
    if (!token) return Text(res, 500, token.error().message);
    return Json(res, 200, {{"token", *token}});
  }
  if (what == "models") {
    if (user.empty() || name.empty()) return Text(res, 400, "user and name are required");
    ModelRecord record{user,
                       name,
                       tag,
                       Str(body, "commit"),
                       Str(body, "metadata"),
                       Str(body, "spec"),
                       Str(body, "status", "INACTIVE")};
    if (auto stored = store_.PutModel(record); !stored) {
      return Text(res, 500, stored.error().message);
    }
    // An existing model keeps its status through PutModel; the control route sets it.
    if (auto set = store_.SetStatus(user, name, tag, record.status); !set) {
      return Text(res, 500, set.error().message);
    }
    Notify();
    return Text(res, 200, "created");
  }
  if (what == "status") {
    if (auto set = store_.SetStatus(user, name, tag, Str(body, "status")); !set) {
      return Text(res, 404, set.error().message);
    }
    Notify();
    return Text(res, 200, "set");
  }
  if (what == "log") {
    if (auto appended = store_.AppendLog(user, name, tag, Str(body, "text")); !appended) {
      return Text(res, 500, appended.error().message);
    }
    Notify();
    return Text(res, 200, "appended");
  }
  std::lock_guard lock(mu_);
  if (what == "refuse") {
    const std::string action = Str(body, "action");
    if (action != "deploy" && action != "teardown") {
      return Text(res, 400, "action must be deploy or teardown");
    }
    int status = body.contains("status") && body["status"].is_number_integer()
                     ? body["status"].get<int>()
                     : 500;
    refuseNext_[action] = {status, Str(body, "body")};
    return Text(res, 200, "armed");
  }
  if (what == "answer") {
    const std::string method = Str(body, "method"), path = Str(body, "path");
    if (method.empty() || !path.starts_with("/")) {
      return Text(res, 400, "method and an absolute path are required");
    }
    int status = body.contains("status") && body["status"].is_number_integer()
                     ? body["status"].get<int>()
                     : 200;
    answerNext_[{method, path}] = {status, Str(body, "body"),
                                   Str(body, "content_type", "application/json")};
    return Text(res, 200, "armed");
  }
  if (what == "config") {
    if (body.contains("never_live") && body["never_live"].is_boolean()) {
      neverLive_ = body["never_live"].get<bool>();
    }
    if (body.contains("ping_status") && body["ping_status"].is_number_integer()) {
      pingStatus_ = body["ping_status"].get<int>();
    }
    if (body.contains("delay_ms") && body["delay_ms"].is_number_integer()) {
      options_.delay = std::chrono::milliseconds(body["delay_ms"].get<long>());
    }
    return Json(res, 200,
                {{"never_live", neverLive_},
                 {"ping_status", pingStatus_},
                 {"delay_ms", options_.delay.count()}});
  }
  if (what == "end-follow") {
    ++followEnds_[ModelKey{user, name, tag}];
    changed_.notify_all();
    return Text(res, 200, "ended");
  }
  Text(res, 404, "unknown control route /_emulator/" + what);
}

}  // namespace nimbo::emulator
