/*
 * Serves the emulated REST API from a store, along with control routes by which a test steers it.
 * A request on an API route is recorded, then takes a canned answer if one is armed for it, and
 * otherwise reaches its handler, which reads or changes the store. What the control routes arm or
 * set (answers, refusals, ping status, delay, ended streams) is shared between server threads
 * under mu_. Handlers that change a status or a log call Notify afterwards, which wakes the
 * followed log streams waiting on changed_.
 */
#include "rest.h"

#include <algorithm>

#include "answers.h"
#include "json_fields.h"
#include "request_record.h"
#include "util/encoding.h"

namespace nimbo::emulator {

namespace {

using httplib::Request;
using httplib::Response;

// The handlers read user, name and tag from matches 1 to 3, so the groups must keep this order.
// The tag may be empty: a path that ends in the slash after the name matches here, and without
// that slash it goes to ListTags. No group takes a slash, so a path with "/log" after the tag does
// not match this pattern.
const char* const kModelRoute = R"(/users/([^/]+)/models/([^/]+)/([^/]*))";

nlohmann::json RecordJson(const ModelRecord& m) {
  return {{"user", m.user},     {"name", m.name},         {"tag", m.tag},  {"commit", m.commit},
          {"status", m.status}, {"metadata", m.metadata}, {"spec", m.spec}};
}

nlohmann::json ListingJson(const std::vector<ModelRecord>& models) {
  // Starts as an array, so a user without models gets [] and not null.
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

// The model a control request names.
std::tuple<std::string, std::string, std::string> KeyOf(const nlohmann::json& body) {
  // Callers unpack this by position, so the order user, name, tag has to stay.
  return {TextMemberOr(body, "user"), TextMemberOr(body, "name"), TextMemberOr(body, "tag")};
}

// A model record from a control request's body; the status is the caller's.
ModelRecord RecordOf(const nlohmann::json& body) {
  const auto [user, name, tag] = KeyOf(body);
  return ModelRecord{user,
                     name,
                     tag,
                     TextMemberOr(body, "commit"),
                     TextMemberOr(body, "metadata"),
                     TextMemberOr(body, "spec"),
                     ""};
}

// The HTTP status a control request asks for, fallback when it names none.
int StatusMember(const nlohmann::json& body, int fallback) {
  // The range is checked on the 64-bit value, before the cast to int. A status outside 100 to 999
  // counts as none: 42 with a fallback of 500 gives 500.
  std::optional<std::int64_t> status = IntegerMember(body, "status");
  return status && *status >= 100 && *status <= 999 ? static_cast<int>(*status) : fallback;
}

}  // namespace

// Answers req with the answer armed for its method and path, if there is one, and returns whether
// it did. The query plays no part in the match, so an answer armed for GET /url/code fits whatever
// parameters come with it.
bool RestService::AnswerCanned(const Request& req, Response& res) {
  CannedAnswer answer;
  {
    std::lock_guard lock(mu_);
    auto it = answerNext_.find({req.method, req.path});
    if (it == answerNext_.end()) return false;
    answer = std::move(it->second);
    // Found and erased under one lock, so of two requests arriving together just one gets the
    // answer. The response is filled in after the lock is released.
    answerNext_.erase(it);
  }
  res.status = answer.status;
  res.set_content(answer.body, answer.contentType);
  return true;
}

// Called without mu_ held, so a wake-up can fall between a stream's check and its wait; the
// stream's wait is bounded, and it looks again shortly after.
void RestService::Notify() { changed_.notify_all(); }

void RestService::Mount(httplib::Server& server) {
  // Wraps a handler in the steps shared by the API routes. Recording comes first, so a request
  // that gets a canned answer is still in the record, and one whose handler is busy is there
  // already. The wrapper keeps this, so the service has to outlive the server.
  auto bind = [this](void (RestService::*handler)(const Request&, Response&)) {
    return [this, handler](const Request& req, Response& res) {
      requests_.Add(RecordedRequest(req, RecordBody::kIncluded));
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
  MountControlRoutes(server, *this, ControlRoutes());
}

void RestService::Ping(const Request& req, Response& res) {
  {
    std::lock_guard lock(mu_);
    // A forced status comes before the token check, so even a good token gets it until ping_status
    // is set back to 0.
    if (pingStatus_ != 0) return AnswerText(res, pingStatus_, "service unavailable");
  }
  const std::string user = req.matches[1].str();
  const std::string auth = req.get_header_value("Authorization");
  const std::string prefix = "Bearer ";
  if (auth.starts_with(prefix)) {
    auto owner = store_.UserForToken(auth.substr(prefix.size()));
    // The token has to belong to the user in the path: ann's token on /ping/bob gets 401, just as
    // an unknown token does.
    if (owner && *owner == user) return AnswerText(res, 200, "pong");
  }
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
  // The first missing parameter in this order is the one reported. Presence is what counts: an
  // empty value passes here, while RepoUrl refuses one.
  for (const char* key : {"cloud", "name", "path", "user", "verb"}) {
    if (!req.has_param(key))
      return AnswerText(res, 400, std::string("missing query parameter ") + key);
    params[key] = req.get_param_value(key);
  }
  // With a signer configured the URL is the signer's, and its failure is answered as 400.
  // Otherwise the client gets a placeholder that carries its own parameters.
  if (options_.signDataUrl) {
    auto url = options_.signDataUrl(BaseOf(req), params["user"], params["name"], params["path"],
                                    params["verb"]);
    if (!url) return AnswerText(res, 400, url.error().message);
    return AnswerJson(res, 200, {{"url", *url}});
  }
  // Added after the loop, so it joins the five parameters in the query and replaces nothing the
  // client sent.
  params["signature"] = "emulator";
  AnswerJson(res, 200, {{"url", BaseOf(req) + "/storage?" + EncodeFormFields(params)}});
}

void RestService::ListModels(const Request& req, Response& res) {
  AnswerJson(res, 200, ListingJson(store_.ListModels(req.matches[1].str())));
}

void RestService::ListTags(const Request& req, Response& res) {
  AnswerJson(res, 200, ListingJson(store_.ListTags(req.matches[1].str(), req.matches[2].str())));
}

void RestService::ModelGet(const Request& req, Response& res) {
  const std::string user = req.matches[1], name = req.matches[2], tag = req.matches[3];
  auto model = store_.GetModel(user, name, tag);
  if (!model) return AnswerText(res, 404, NotFound(user, name, tag));
  AnswerJson(res, 200, RecordJson(*model));
}

void RestService::ModelPut(const Request& req, Response& res) {
  Result<nlohmann::json> body = ParseJsonObject(req.body);
  if (!body) return AnswerText(res, 400, "the body is not a JSON object: " + body.error().message);
  ModelRecord record = RecordOf(*body);
  // The path decides which model is stored, whatever user, name or tag the body holds. RecordOf
  // leaves the status empty, so a status in the body has no effect either.
  record.user = req.matches[1];
  record.name = req.matches[2];
  record.tag = req.matches[3];
  if (auto stored = store_.PutModel(record); !stored) {
    return AnswerText(res, 500, stored.error().message);
  }
  AnswerText(res, 200, "stored");
}

// The order of the checks matters to tests: an unknown action gets 400 and leaves an armed refusal
// in place, while a refusal is used up before the model is looked for, so it also answers for a
// model that does not exist.
void RestService::ModelPost(const Request& req, Response& res) {
  const std::string user = req.matches[1], name = req.matches[2], tag = req.matches[3];
  Result<nlohmann::json> body = ParseJsonObject(req.body);
  // A body that does not parse becomes an empty action and falls into the same 400.
  const std::string action = body ? TextMemberOr(*body, "action") : "";
  if (action != "deploy" && action != "teardown") {
    return AnswerText(res, 400, "unknown action; expected {\"action\":\"deploy\"} or teardown");
  }
  {
    std::lock_guard lock(mu_);
    auto refusal = refuseNext_.find(action);
    if (refusal != refuseNext_.end()) {
      // Copied before the erase, which invalidates the iterator.
      Refusal r = refusal->second;
      refuseNext_.erase(refusal);
      return AnswerText(res, r.status, r.body);
    }
  }
  if (!store_.GetModel(user, name, tag)) return AnswerText(res, 404, NotFound(user, name, tag));
  bool neverLive;
  std::chrono::milliseconds delay;
  {
    // Configure may change both settings at any moment; they are copied under the lock so that the
    // store is called without it.
    std::lock_guard lock(mu_);
    neverLive = neverLive_;
    delay = options_.delay;
  }
  Result<> set;
  // A deploy passes DEPLOYING now and LIVE for after the delay. With never_live no second status
  // is passed, so nothing here moves the model on from DEPLOYING. A teardown takes its usual
  // course either way.
  if (action == "deploy") {
    set = neverLive ? store_.SetStatus(user, name, tag, "DEPLOYING")
                    : store_.SetStatus(user, name, tag, "DEPLOYING", "LIVE", delay);
  } else {
    set = store_.SetStatus(user, name, tag, "TEARING_DOWN", "INACTIVE", delay);
  }
  if (!set) return AnswerText(res, 500, set.error().message);
  Notify();
  AnswerText(res, 200, action == "deploy" ? "deployment started" : "teardown started");
}

void RestService::ModelDelete(const Request& req, Response& res) {
  const std::string user = req.matches[1], name = req.matches[2], tag = req.matches[3];
  auto deleted = store_.DeleteModel(user, name, tag);
  // Two results are told apart: a failed store gives 500, while a delete that worked but found no
  // such model holds false and gives 404.
  if (!deleted) return AnswerText(res, 500, deleted.error().message);
  if (!*deleted) return AnswerText(res, 404, NotFound(user, name, tag));
  Notify();
  AnswerText(res, 200, "deleted");
}

// Answers with the whole log at once, or with follow=true as a chunked stream that stays open and
// sends text as it is appended.
void RestService::Log(const Request& req, Response& res) {
  const std::string user = req.matches[1], name = req.matches[2], tag = req.matches[3];
  if (!store_.GetModel(user, name, tag)) return AnswerText(res, 404, NotFound(user, name, tag));
  if (req.get_param_value("follow") != "true") {
    std::string all;
    for (const auto& chunk : store_.ReadLog(user, name, tag, 0)) all += chunk.text;
    return AnswerText(res, 200, all);
  }
  const ModelKey key{user, name, tag};
  int endsAtStart;
  {
    std::lock_guard lock(mu_);
    // Remembers the count of ended follows at the start; the stream ends once the count differs.
    // If it was 2 and EndFollow makes it 3, streams that began at 2 stop, and one opened
    // afterwards starts from 3 and runs on.
    endsAtStart = followEnds_[key];
  }
  // The provider runs after this handler has returned and is called many times, so it captures
  // values and no references to locals. The last sequence number sent sits behind a shared pointer
  // to carry over from call to call.
  auto seen = std::make_shared<std::int64_t>(0);
  res.set_chunked_content_provider(
      "text/plain; charset=utf-8",
      [this, key, endsAtStart, seen](std::size_t, httplib::DataSink& sink) {
        const auto& [user, name, tag] = key;
        auto chunks = store_.ReadLog(user, name, tag, *seen);
        for (const auto& chunk : chunks) {
          // A failed write means the client is gone; returning false drops the stream.
          if (!sink.write(chunk.text.data(), chunk.text.size())) return false;
          *seen = chunk.seq;
        }
        // Returning true has httplib call the provider again. The end is considered only after a
        // read that found nothing, so text that is already in the log goes out first.
        if (!chunks.empty()) return true;
        // Nothing new: the stream ends when the model is (being) torn down or gone, or when a
        // test ends it; otherwise wait for the next change.
        auto model = store_.GetModel(user, name, tag);
        bool ended = !model || model->status == "INACTIVE" || model->status == "TEARING_DOWN";
        // Taken after the store has been asked, so mu_ is not held during store calls.
        std::unique_lock lock(mu_);
        ended = ended || followEnds_[key] != endsAtStart;
        if (ended) {
          // done() completes the response, which should not keep other handlers waiting for mu_.
          lock.unlock();
          sink.done();
          return true;
        }
        // With nothing to write, a client that left would go unnoticed; this check ends its
        // stream.
        if (!sink.is_writable()) return false;
        // The wait releases mu_ and is kept short because a status that changes after a delay does
        // not pass through Notify. Whatever ends the wait, the next call looks at log, status and
        // counter afresh, so a spurious wake-up does no harm.
        changed_.wait_for(lock, std::chrono::milliseconds(20));
        return true;
      });
}

std::span<const ControlRoute<RestService>> RestService::ControlRoutes() {
  // Static, so the span returned stays valid after the call. Mount and ControlHelp both read this
  // table, so a new entry is served and described together.
  static constexpr ControlRoute<RestService> kRoutes[] = {
      {ControlMethod::kGet, "/_emulator/requests",
       "every request received: "
       R"([{"method","path","target","query","headers","body"}...], )"
       "in order",
       &RestService::ShowRequests},
      {ControlMethod::kDelete, "/_emulator/requests", "clear that record",
       &RestService::ClearRequests},
      {ControlMethod::kPost, "/_emulator/users",
       R"({"username","password","nickname","token"?} adds a user -> {"token"})",
       &RestService::AddUser},
      {ControlMethod::kPost, "/_emulator/models",
       R"({"user","name","tag","status"?,"commit"?,"metadata"?,"spec"?} creates or )"
       "replaces a model",
       &RestService::PutModel},
      {ControlMethod::kPost, "/_emulator/status",
       R"({"user","name","tag","status"} forces a status)", &RestService::ForceStatus},
      {ControlMethod::kPost, "/_emulator/refuse",
       R"({"action":"deploy"|"teardown","status":N,"body":TEXT} refuses the next such )"
       "request with that answer",
       &RestService::RefuseNext},
      {ControlMethod::kPost, "/_emulator/answer",
       R"({"method","path","status"?,"body","content_type"?} the next METHOD request to )"
       "PATH (decoded) gets this answer instead of the route's (still recorded; status 200 and "
       "JSON by default)",
       &RestService::AnswerNext},
      {ControlMethod::kPost, "/_emulator/config",
       R"({"never_live":B,"ping_status":N,"delay_ms":N} (each optional; ping_status 0 )"
       "restores the token check); answers the settings",
       &RestService::Configure},
      {ControlMethod::kPost, "/_emulator/log",
       R"({"user","name","tag","text"} appends to a model's log)", &RestService::AppendLog},
      {ControlMethod::kPost, "/_emulator/end-follow",
       R"({"user","name","tag"} ends the followed logs of that model)", &RestService::EndFollow},
  };
  return kRoutes;
}

std::string RestService::ControlHelp() { return ControlRoutesHelp(ControlRoutes()); }

void RestService::ShowRequests(const nlohmann::json&, Response& res) { requests_.Show(res); }

void RestService::ClearRequests(const nlohmann::json&, Response& res) { requests_.Clear(res); }

void RestService::AddUser(const nlohmann::json& body, Response& res) {
  const std::string username = TextMemberOr(body, "username");
  if (username.empty()) return AnswerText(res, 400, "username is required");
  // The user has to be stored before a token is added or issued for it. Without a nickname the
  // user name is shown.
  if (auto added = store_.AddUser(username, TextMemberOr(body, "password"),
                                  TextMemberOr(body, "nickname", username));
      !added) {
    return AnswerText(res, 500, added.error().message);
  }
  const std::string chosen = TextMemberOr(body, "token");
  // A token named in the body is stored and echoed; without one the store issues a token, and the
  // answer is the only place the caller learns it from here.
  if (!chosen.empty()) {
    if (auto t = store_.AddToken(username, chosen); !t)
      return AnswerText(res, 500, t.error().message);
    return AnswerJson(res, 200, {{"token", chosen}});
  }
  auto token = store_.IssueToken(username);
  if (!token) return AnswerText(res, 500, token.error().message);
  AnswerJson(res, 200, {{"token", *token}});
}

void RestService::PutModel(const nlohmann::json& body, Response& res) {
  ModelRecord record = RecordOf(body);
  // Without a status the model becomes INACTIVE, even one that was LIVE before, since the status
  // is set explicitly below.
  record.status = TextMemberOr(body, "status", "INACTIVE");
  if (record.user.empty() || record.name.empty()) {
    return AnswerText(res, 400, "user and name are required");
  }
  if (auto stored = store_.PutModel(record); !stored) {
    return AnswerText(res, 500, stored.error().message);
  }
  // An existing model keeps its status through PutModel; the control route sets it.
  if (auto set = store_.SetStatus(record.user, record.name, record.tag, record.status); !set) {
    return AnswerText(res, 500, set.error().message);
  }
  Notify();
  AnswerText(res, 200, "created");
}

void RestService::ForceStatus(const nlohmann::json& body, Response& res) {
  const auto [user, name, tag] = KeyOf(body);
  // No later status or delay is passed, so this sets one status and plans no further change. A
  // failure is answered as 404 here, unlike the 500 of PutModel.
  if (auto set = store_.SetStatus(user, name, tag, TextMemberOr(body, "status")); !set) {
    return AnswerText(res, 404, set.error().message);
  }
  Notify();
  AnswerText(res, 200, "set");
}

void RestService::RefuseNext(const nlohmann::json& body, Response& res) {
  const std::string action = TextMemberOr(body, "action");
  if (action != "deploy" && action != "teardown") {
    return AnswerText(res, 400, "action must be deploy or teardown");
  }
  const int status = StatusMember(body, 500);
  {
    std::lock_guard lock(mu_);
    // One refusal is held per action, so arming deploy again replaces the earlier one and leaves
    // teardown alone. With status 503 and body "busy", the next deploy gets just that and the one
    // after proceeds normally.
    refuseNext_[action] = {status, TextMemberOr(body, "body")};
  }
  AnswerText(res, 200, "armed");
}

void RestService::AnswerNext(const nlohmann::json& body, Response& res) {
  const std::string method = TextMemberOr(body, "method");
  const std::string path = TextMemberOr(body, "path");
  if (method.empty() || !path.starts_with("/")) {
    return AnswerText(res, 400, "method and an absolute path are required");
  }
  {
    std::lock_guard lock(mu_);
    // Keyed exactly as AnswerCanned looks it up, so the method must be spelled as requests carry
    // it, such as GET, and the path must be decoded and without a query. Arming the same pair
    // again replaces the answer still waiting.
    answerNext_[{method, path}] = {StatusMember(body, 200), TextMemberOr(body, "body"),
                                   TextMemberOr(body, "content_type", "application/json")};
  }
  AnswerText(res, 200, "armed");
}

void RestService::Configure(const nlohmann::json& body, Response& res) {
  // Held to the end, so the settings answered belong together even when two tests configure at
  // once. Members left out keep their values, so an empty object simply reads the settings.
  // ModelPost copies the delay for each request, so a new one applies to later requests.
  std::lock_guard lock(mu_);
  if (std::optional<bool> neverLive = BooleanMember(body, "never_live")) neverLive_ = *neverLive;
  if (std::optional<std::int64_t> ping = IntegerMember(body, "ping_status")) {
    pingStatus_ = static_cast<int>(*ping);
  }
  if (std::optional<std::int64_t> delay = IntegerMember(body, "delay_ms")) {
    options_.delay = std::chrono::milliseconds(*delay);
  }
  AnswerJson(res, 200,
             {{"never_live", neverLive_},
              {"ping_status", pingStatus_},
              {"delay_ms", options_.delay.count()}});
}

void RestService::AppendLog(const nlohmann::json& body, Response& res) {
  const auto [user, name, tag] = KeyOf(body);
  if (auto appended = store_.AppendLog(user, name, tag, TextMemberOr(body, "text")); !appended) {
    return AnswerText(res, 500, appended.error().message);
  }
  // Wakes followed streams so that they send the new text without waiting out their interval.
  Notify();
  AnswerText(res, 200, "appended");
}

void RestService::EndFollow(const nlohmann::json& body, Response& res) {
  {
    std::lock_guard lock(mu_);
    // A counter and not a flag: a flag would have to be cleared again before a new stream could
    // follow the same model. The lock is released before Notify, so woken streams can take it at
    // once.
    ++followEnds_[KeyOf(body)];
  }
  Notify();
  AnswerText(res, 200, "ended");
}

}  // namespace nimbo::emulator
