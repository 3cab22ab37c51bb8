/*
 * Tests the service client from three sides. Against the emulator, the recorded requests pin down
 * the exact wire form and the stored models give real answers. Against a fake server that gives
 * one set answer to every request, tables check how each status and body turns into a value or an
 * error, and which calls are retried. The remaining tests start servers of their own, or none, to
 * check where the token may travel, how redirects, time limits and failed connections end, and how
 * path segments are escaped.
 */
#include "api/master_api.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "model/value.h"
#include "test_support.h"
#include "util/build_settings.h"

namespace nimbo {
namespace {

using nlohmann::json;
using testing::EmulatorProcess;
using testing::FakeServer;
using testing::ScriptedServer;

// The client against the real emulator, whose request record shows the wire form.
class MasterAPIWire : public testing::EmulatorSuite {
 protected:
  // Clearing the record here is what lets OnlyRequest count from the start of the test; requests
  // made through Control are not expected in it.
  void SetUp() override {
    ASSERT_FALSE(emulator_->url().empty());
    emulator_->ClearRequests();
  }
  // The one request recorded since SetUp.
  json OnlyRequest() {
    json all = emulator_->Requests();
    EXPECT_EQ(all.size(), 1u) << all.dump();
    // With nothing recorded the expectation above has already failed; an empty object still lets
    // the caller use value() with a default.
    return all.empty() ? json::object() : all[0];
  }

  // This is initialized while the fixture is being constructed, before SetUp runs, so the emulator
  // must already be up by then.
  MasterAPI api{emulator_->url(), "alice", "alice-token"};
};

TEST_F(MasterAPIWire, EveryRouteHasItsExactWireForm) {
  struct Case {
    const char* what;
    std::function<bool(const MasterAPI&)> call;  // true when the call succeeded
    const char* method;
    const char* target;
    const char* body;
  };
  // LogModel needs a file to copy the log to; this test looks only at the request, so what lands
  // in it is not read.
  std::FILE* sink = std::tmpfile();
  // The routes that read, follow, deploy or tear down m:t need a stored model, since each call has
  // to succeed.
  emulator_->Control("models", {{"user", "alice"}, {"name", "m"}, {"tag", "t"}});
  // The order of the cases matters: PutModel stores mnist:latest, and DeleteModel after it removes
  // that same model.
  const Case cases[] = {
      {"ping", [](const MasterAPI& a) { return a.ping().has_value(); }, "GET", "/ping/alice", ""},
      {"GetRepoURL (name before user)",
       [](const MasterAPI& a) { return a.GetRepoURL("alice", "mnist").has_value(); }, "GET",
       "/url/code?name=mnist&user=alice", ""},
      {"GetAssetURL (cleaned path)",
       [](const MasterAPI& a) {
         // The path is cleaned before it is sent: "./weights//model.bin" becomes
         // "weights/model.bin", is joined to the commit as "3f2a/weights/model.bin", and its
         // slashes are escaped as %2F. The query members are in alphabetical order, unlike in
         // GetRepoURL's name only by chance of its two members.
         return a.GetAssetURL("alice", "mnist", "3f2a", "./weights//model.bin", "PUT").has_value();
       },
       "GET",
       "/url/data?cloud=gcloud&name=mnist&path=3f2a%2Fweights%2Fmodel.bin&user=alice&verb=PUT", ""},
      {"GetModel", [](const MasterAPI& a) { return a.GetModel("alice", "m", "t").has_value(); },
       "GET", "/users/alice/models/m/t", ""},
      {"LogModel follow=false",
       [sink](const MasterAPI& a) {
         return a.LogModel("alice", "m", "t", sink, false).has_value();
       },
       "GET", "/users/alice/models/m/t/log?follow=false", ""},
      {"PutModel without metadata and spec",
       [](const MasterAPI& a) {
         // Null metadata and spec are sent as empty strings, so all three members are present in
         // the body.
         return a.PutModel("alice", "mnist", "latest", "c0ffee", nullptr, nullptr).has_value();
       },
       "PUT", "/users/alice/models/mnist/latest", R"({"commit":"c0ffee","metadata":"","spec":""})"},
      {"DeleteModel",
       [](const MasterAPI& a) { return a.DeleteModel("alice", "mnist", "latest").has_value(); },
       "DELETE", "/users/alice/models/mnist/latest", ""},
      {"DeployModel",
       [](const MasterAPI& a) { return a.DeployModel("alice", "m", "t").has_value(); }, "POST",
       "/users/alice/models/m/t", R"({"action":"deploy"})"},
      {"TeardownDeployModel",
       [](const MasterAPI& a) { return a.TeardownDeployModel("alice", "m", "t").has_value(); },
       "POST", "/users/alice/models/m/t", R"({"action":"teardown"})"},
      {"ListModelTags",
       [](const MasterAPI& a) { return a.ListModelTags("alice", "mnist").has_value(); }, "GET",
       "/users/alice/models/mnist", ""},
      {"ListModels", [](const MasterAPI& a) { return a.ListModels("alice").has_value(); }, "GET",
       "/users/alice/models", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty record; otherwise OnlyRequest would count the requests of
    // earlier cases as well.
    emulator_->ClearRequests();
    EXPECT_TRUE(c.call(api));
    json r = OnlyRequest();
    EXPECT_EQ(r.value("method", ""), c.method);
    EXPECT_EQ(r.value("target", ""), c.target);
    EXPECT_EQ(r.value("body", ""), c.body);
    const json& h = r["headers"];
    EXPECT_EQ(h.value("User-Agent", ""), std::string("nimbo/") + settings::kVersion);
    // Every request carries a bearer token (the record hides which, and the route took it as
    // alice's: the call succeeded); only JSON bodies carry a content type.
    EXPECT_EQ(h.value("Authorization", "(none)"), "Bearer ***");
    EXPECT_EQ(h.value("Content-Type", "(none)"),
              std::string(c.body).empty() ? "(none)" : "application/json");
  }
  std::fclose(sink);
}

TEST_F(MasterAPIWire, PutModelSendsTheYamlTexts) {
  // The name is set before the assets, yet the expected YAML lists assets first: the keys are
  // written in sorted order. Each document travels as one JSON string, with its line ends escaped.
  Value spec;
  spec.Set("name", "mnist");
  spec.Set("assets", Value::List{"w.bin"});
  Value metadata;
  metadata.Set("owner", "alice");
  ASSERT_TRUE(api.PutModel("alice", "mnist", "latest", "c0ffee", &metadata, &spec));
  EXPECT_EQ(
      OnlyRequest()["body"],
      R"({"commit":"c0ffee","metadata":"owner: alice\n","spec":"assets:\n- w.bin\nname: mnist\n"})");
}

TEST_F(MasterAPIWire, ResultsComeFromTheAnswers) {
  // No status is given here, and the listing below shows such a model as INACTIVE.
  emulator_->Control("models", {{"user", "alice"}, {"name", "mnist"}, {"tag", "latest"}});
  emulator_->Control("models",
                     {{"user", "alice"}, {"name", "mnist"}, {"tag", "v2"}, {"status", "LIVE"}});
  auto tags = api.ListModelTags("alice", "mnist");
  ASSERT_TRUE(tags);
  EXPECT_EQ(json(*tags), json::parse(R"([{"name":"mnist","status":"INACTIVE","tag":"latest"},
                                         {"name":"mnist","status":"LIVE","tag":"v2"}])"));
  // A known user without models gets an empty list, which must not be mistaken for an error.
  emulator_->Control("users", {{"username", "bob"}, {"token", "bob-token"}});
  auto none = MasterAPI(emulator_->url(), "bob", "bob-token").ListModels("bob");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(api.GetRepoURL("alice", "mnist").value_or("error"),
            emulator_->url() + "/git/alice/mnist.git");
  // The 404 is kept as a number beside the message, so a caller can tell a missing model from
  // other failures without reading the text.
  auto unknown = api.GetModel("alice", "ghost", "latest");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().refusalStatus, 404);
  EXPECT_EQ(unknown.error().message, "model ghost:latest of user alice not found");
  auto record = api.GetModel("alice", "mnist", "v2");
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_EQ(record->Status(), "LIVE");
  EXPECT_EQ(record->text.at("name"), "mnist");
  auto refused = api.DeployModel("alice", "ghost", "latest");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().refusalStatus, 404);
  // A rejected token is an ordinary answer of ping, not an error: the stale client gets
  // kNotSignedIn as its value.
  EXPECT_EQ(api.ping(), PingAnswer::kSignedIn);
  EXPECT_EQ(MasterAPI(emulator_->url(), "alice", "stale").ping(), PingAnswer::kNotSignedIn);
}

TEST_F(MasterAPIWire, LogModelCopiesTheLogAndFollowsUntilTheServiceEndsIt) {
  emulator_->Control("models",
                     {{"user", "alice"}, {"name", "m"}, {"tag", "t"}, {"status", "LIVE"}});
  emulator_->Control("log", {{"user", "alice"}, {"name", "m"}, {"tag", "t"}, {"text", "one\n"}});
  std::FILE* out = std::tmpfile();
  // This first copy ends at once, as it does not follow, and writes "one".
  ASSERT_TRUE(api.LogModel("alice", "m", "t", out, false));
  // Followed: a teardown ends the stream whenever it began.
  emulator_->Control("log", {{"user", "alice"}, {"name", "m"}, {"tag", "t"}, {"text", "two\n"}});
  // The reader thread writes this result and the file, so both may be read only after the join.
  Result<> followed;
  std::thread reader([&] { followed = api.LogModel("alice", "m", "t", out, true); });
  ASSERT_TRUE(api.TeardownDeployModel("alice", "m", "t"));
  reader.join();
  ASSERT_TRUE(followed) << followed.error().message;
  // Writing left the position at the end, and C requires a repositioning between writing to a
  // stream and reading from it.
  std::rewind(out);
  char buf[64] = {0};
  std::size_t n = std::fread(buf, 1, sizeof(buf) - 1, out);
  std::fclose(out);
  // The followed log starts from its beginning, not from where the first copy stopped: "one" from
  // the first call, then "one" and "two" from the second.
  EXPECT_EQ(std::string(buf, n), "one\none\ntwo\n");
}

// Answers the emulator never gives, from a server that answers every GET the same way.
class MasterAPIAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    // This runs on the server's threads while the test runs on its own. The counts are therefore
    // guarded by the mutex and the status is atomic; the body has no lock and relies on Answer
    // being called between requests.
    auto answer = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex);
        ++requests[req.method];
      }
      res.status = status;
      res.set_content(body, "text/plain");
    };
    fake.server().Get(".*", answer);
    fake.server().Put(".*", answer);
    fake.server().Post(".*", answer);
    fake.server().Delete(".*", answer);
    // The handlers are registered before the server starts, and the client is made after it
    // because only then is the address known.
    fake.Start();
    api.emplace(fake.url());
  }
  // Call this only while no request is in flight: the handler reads the body without a lock. The
  // answer stays in force for all later requests until it is set again.
  void Answer(int s, std::string b) {
    status = s;
    body = std::move(b);
  }
  // The result is flattened to one text, "url ..." or "error ...", so a table row can hold either
  // outcome in a single column.
  std::string RepoURL() {
    auto r = api->GetRepoURL("alice", "mnist");
    return r ? "url " + *r : "error " + r.error().message;
  }
  std::string AssetURL() {
    auto r = api->GetAssetURL("alice", "mnist", "c", "w.bin", "PUT");
    return r ? "url " + *r : "error " + r.error().message;
  }
  template <class F>
  std::string Listing(F f) {
    // The items are dumped as JSON, which puts their members in alphabetical order: the expected
    // rows read name, status, tag whatever order the answer had.
    auto r = f();
    return r ? "items " + json(*r).dump() : "error " + r.error().message;
  }

  std::atomic<int> status = 200;
  std::string body;
  // The requests received, by method.
  int Received(const std::string& method) {
    // Counting takes the same lock as the handler. Asking for a method that was not received adds
    // it with a count of 0.
    std::lock_guard lock(mutex);
    return requests[method];
  }
  void ClearReceived() {
    std::lock_guard lock(mutex);
    requests.clear();
  }
  std::mutex mutex;
  std::map<std::string, int> requests;
  // Retried requests come back at once.
  testing::ScopedEnv noWaits{"NIMBO_RETRY_WAIT_SCALE", "0"};
  // Declared after the status, body, mutex and counts that its handler uses. Members are destroyed
  // in reverse order, so the server goes before the data its threads might still touch.
  FakeServer fake;
  std::optional<MasterAPI> api;  // blank: no token, no session
};

TEST_F(MasterAPIAnswers, UrlRoutes) {
  struct Case {
    int status;
    const char* body;
    const char* repo;
    const char* asset;
  };
  // The two routes differ in strictness. GetRepoURL takes the first JSON value and ignores text
  // after it, while GetAssetURL refuses the whole answer. An empty body is a parse error for the
  // first and an answer without a URL for the second. In both, a URL that is not text counts as
  // none.
  const Case cases[] = {
      {200, R"({"url":"https://git.example.com/m.git"})", "url https://git.example.com/m.git",
       "url https://git.example.com/m.git"},
      {500, R"({"url":"u"})", "url u", "url u"},  // the status is not looked at
      {200, R"({"url":"u"} trailing)", "url u",
       "error Cannot parse JSON. {\"url\":\"u\"} trailing"},
      {502, "<html>Bad gateway</html>", "error Cannot parse JSON. <html>Bad gateway</html>",
       "error Cannot parse JSON. <html>Bad gateway</html>"},
      {200, "", "error Cannot parse JSON. ",
       "error The service's answer to /url/data holds no URL: "},
      {200, R"({"error":"denied"})",
       "error The service's answer to /url/code holds no URL: {\"error\":\"denied\"}",
       "error The service's answer to /url/data holds no URL: {\"error\":\"denied\"}"},
      {200, R"({"url":7})", "error The service's answer to /url/code holds no URL: {\"url\":7}",
       "error The service's answer to /url/data holds no URL: {\"url\":7}"},
      {200, R"(["url"])", "error The service's answer to /url/code holds no URL: [\"url\"]",
       "error The service's answer to /url/data holds no URL: [\"url\"]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer(c.status, c.body);
    EXPECT_EQ(RepoURL(), c.repo);
    EXPECT_EQ(AssetURL(), c.asset);
  }
}

TEST_F(MasterAPIAnswers, ListingRoutes) {
  struct Case {
    int status;
    const char* body;
    const char* tags;
    const char* models;
  };
  // Both listings read the same answers, and they part on 404: for the tags of one model it means
  // that there are none, while for a user's models it is an error. An empty body or null with
  // status 200 is an empty list in both, but any other shape is refused, even a list whose items
  // are not objects.
  const Case cases[] = {
      {200, R"([{"name":"m","tag":"t","status":"LIVE"}])",
       R"(items [{"name":"m","status":"LIVE","tag":"t"}])",
       R"(items [{"name":"m","status":"LIVE","tag":"t"}])"},
      {200, "null", "items []", "items []"},
      {200, "", "items []", "items []"},
      {404, "no such user", "items []", "error no such user"},
      // A server error says nothing of the model: the listing of its tags fails too.
      {500, "", "error The service refused the listing /users/alice/models/m with status 500",
       "error The service refused the listing /users/alice/models with status 500"},
      // A body shown in an error has its terminal controls escaped.
      {500, "<h1>\x1b[2Jdown</h1>\r\n",
       R"(error <h1>\x1b[2Jdown</h1>\x0d)"
       "\n",
       R"(error <h1>\x1b[2Jdown</h1>\x0d)"
       "\n"},
      {200, "{}", "error The service's answer to /users/alice/models/m is not a list of models: {}",
       "error The service's answer to /users/alice/models is not a list of models: {}"},
      {200, "[1]",
       "error The service's answer to /users/alice/models/m is not a list of models: [1]",
       "error The service's answer to /users/alice/models is not a list of models: [1]"},
      {200, "[{",
       "error The service's answer to /users/alice/models/m is invalid JSON at line 1, column 3 "
       "(object key - unexpected end of input; expected string literal)",
       "error The service's answer to /users/alice/models is invalid JSON at line 1, column 3 "
       "(object key - unexpected end of input; expected string literal)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer(c.status, c.body);
    EXPECT_EQ(Listing([&] { return api->ListModelTags("alice", "m"); }), c.tags);
    EXPECT_EQ(Listing([&] { return api->ListModels("alice"); }), c.models);
  }
}

// What each operation gives for an answer: the domain value for 200, the refusal for any other
// status, with the service's body or, when it has none, a sentence naming the status.
TEST_F(MasterAPIAnswers, RefusalsAreTheErrorWithTheirStatus) {
  // The spec outlives the calls below, which hold it by reference.
  Value spec;
  spec.Set("name", "m");
  const std::map<std::string, std::function<ServiceResult<>()>> operations = {
      {"GetModel",
       [&]() -> ServiceResult<> {
         // The record is dropped here so that GetModel fits the same signature as the operations
         // that return no value.
         auto r = api->GetModel("alice", "m", "t");
         if (!r) return std::unexpected(r.error());
         return {};
       }},
      {"PutModel", [&] { return api->PutModel("alice", "m", "t", "c0ffee", nullptr, &spec); }},
      {"DeleteModel", [&] { return api->DeleteModel("alice", "m", "t"); }},
      {"DeployModel", [&] { return api->DeployModel("alice", "m", "t"); }},
      {"TeardownDeployModel", [&] { return api->TeardownDeployModel("alice", "m", "t"); }},
  };
  const std::map<std::string, std::string> what = {
      {"GetModel", "the model record of m:t"},        {"PutModel", "the model record of m:t"},
      {"DeleteModel", "the deletion of m:t"},         {"DeployModel", "the deployment of m:t"},
      {"TeardownDeployModel", "the teardown of m:t"},
  };
  for (const auto& [name, call] : operations) {
    SCOPED_TRACE(name);
    // This body serves all the operations: GetModel reads a record from it, and the others succeed
    // on the status 200.
    Answer(200, R"({"status":"LIVE"})");
    EXPECT_TRUE(call());
    // A page of 200 KB is cut to what an error can show.
    const std::string page(200000, 'x');
    // Status 201 is in the list because only 200 counts as success here. The texts are wrapped in
    // std::string so that all the tuples have one type, which a braced list in a range-for needs.
    // For the long page, 200000 - 500 = 199500 bytes are counted as left out.
    for (const auto& [code, text, shown] :
         {std::tuple{404, std::string("no such model"), std::string("no such model")},
          std::tuple{201, std::string("created"), std::string("created")},
          std::tuple{409, std::string(),
                     "The service refused " + what.at(name) + " with status 409"},
          std::tuple{500, page, page.substr(0, 500) + "... (199500 more bytes)"}}) {
      Answer(code, text);
      auto refused = call();
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().refusalStatus, code);
      EXPECT_TRUE(refused.error().IsRefusal());
      EXPECT_EQ(refused.error().message, shown);
    }
  }
}

TEST_F(MasterAPIAnswers, AModelRecordReadsItsTextMembersOnly) {
  struct Case {
    const char* body;
    std::map<std::string, std::string> text;
  };
  // A member that is not text keeps its key with an empty value, so {"status":5} gives an empty
  // status. A body that is no JSON object gives a record without members rather than an error, as
  // long as the status is 200.
  const Case cases[] = {
      {R"({"name":"m","status":"LIVE"})", {{"name", "m"}, {"status", "LIVE"}}},
      {R"({"status":5,"tag":null})", {{"status", ""}, {"tag", ""}}},
      {R"(["LIVE"])", {}},
      {"<html>bad gateway</html>", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer(200, c.body);
    auto record = api->GetModel("alice", "m", "t");
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ(record->text, c.text);
  }
}

// Reading is retried; storing, deploying, tearing down and deleting never are.
TEST_F(MasterAPIAnswers, OnlyTheGetsAreSentAgainWhenTheServiceIsOverloaded) {
  std::FILE* sink = std::tmpfile();
  // ping needs a session and fails before sending anything without one, so the blank client of the
  // fixture cannot be used for it.
  const MasterAPI signedIn(fake.url(), "alice", "alice-token");
  const std::vector<std::tuple<const char*, const char*, std::function<void()>>> cases = {
      {"ping", "GET", [&] { (void)signedIn.ping(); }},
      {"GetRepoURL", "GET", [&] { (void)api->GetRepoURL("alice", "m"); }},
      {"GetAssetURL", "GET", [&] { (void)api->GetAssetURL("alice", "m", "c", "w", "PUT"); }},
      {"GetModel", "GET", [&] { (void)api->GetModel("alice", "m", "t"); }},
      {"LogModel", "GET", [&] { (void)api->LogModel("alice", "m", "t", sink, true); }},
      {"ListModels", "GET", [&] { (void)api->ListModels("alice"); }},
      {"ListModelTags", "GET", [&] { (void)api->ListModelTags("alice", "m"); }},
      {"PutModel", "PUT", [&] { (void)api->PutModel("alice", "m", "t", "c", nullptr, nullptr); }},
      {"DeleteModel", "DELETE", [&] { (void)api->DeleteModel("alice", "m", "t"); }},
      {"DeployModel", "POST", [&] { (void)api->DeployModel("alice", "m", "t"); }},
      {"TeardownDeployModel", "POST", [&] { (void)api->TeardownDeployModel("alice", "m", "t"); }},
  };
  // The requests are counted at the server, so a retry made anywhere inside the client shows up.
  for (const auto& [name, method, call] : cases) {
    SCOPED_TRACE(name);
    ClearReceived();
    Answer(503, "overloaded");
    call();
    // A GET is sent once and then three times more, 4 in all; the other methods change something
    // on the service and are sent just once.
    EXPECT_EQ(Received(method), std::string(method) == "GET" ? 4 : 1);
  }
  // The position is still 0, so the body of a 503 was not copied to the log's output on any of the
  // tries.
  EXPECT_EQ(std::ftell(sink), 0);
  std::fclose(sink);
  // The ping's 503 says the service is unavailable, after its retries.
  EXPECT_EQ(signedIn.ping(), PingAnswer::kServiceUnavailable);
  Answer(403, "");
  EXPECT_EQ(signedIn.ping(), PingAnswer::kNotSignedIn);
}

TEST(MasterAPITokens, OverPlainHttpOnlyToTheServiceOrWithinThisMachine) {
  struct Case {
    const char* service;
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      // ENV=local: the service is this machine, and so is every loopback address.
      {"http://0.0.0.0:8080", "http://0.0.0.0:8080/git/alice/m.git", true},
      {"http://0.0.0.0:8080", "http://0.0.0.0:9418/git/alice/m.git", true},
      {"http://0.0.0.0:8080", "http://127.0.0.1:8080/git/alice/m.git", true},
      {"http://0.0.0.0:8080", "http://127.9.8.7:1/m.git", true},
      {"http://0.0.0.0:8080", "http://[::1]:8080/m.git", true},
      {"http://0.0.0.0:8080", "http://LocalHost:8080/m.git", true},
      {"http://0.0.0.0:8080", "http://[::]:8080/m.git", true},
      {"http://0.0.0.0:8080", "https://git.example.com/alice/m.git", true},
      {"http://0.0.0.0:8080", "HTTPS://127.0.0.1:9999/m.git", true},
      {"http://0.0.0.0:8080", "http://192.0.2.1:9999/evil.git", false},
      {"http://0.0.0.0:8080", "http://git.example.com/alice/m.git", false},
      {"http://0.0.0.0:8080", "http://localhost.example.com/m.git", false},
      {"http://0.0.0.0:8080", "http://128.0.0.1/m.git", false},
      {"http://0.0.0.0:8080", "http://[::2]/m.git", false},
      {"http://0.0.0.0:8080", "http://localhost:1@evil.example/m.git", false},
      {"http://0.0.0.0:8080", "ftp://0.0.0.0:8080/m.git", false},
      {"http://0.0.0.0:8080", "0.0.0.0:8080/m.git", false},
      {"http://0.0.0.0:8080", "", false},
      {"http://localhost:8080", "http://127.0.0.1:8080/m.git", true},
      {"http://[::1]:8080", "http://localhost/m.git", true},
      // An emulator on a free port of its own (NIMBO_SERVICE_URL).
      {"http://127.0.0.1:41234", "http://127.0.0.1:41234/git/alice/m.git", true},
      {"http://127.0.0.1:41234", "http://localhost:41234/git/alice/m.git", true},
      // A service elsewhere: its own host alone, never this machine's loopback.
      {"http://api.example.com", "http://api.example.com:8080/m.git", true},
      {"http://api.example.com", "http://127.0.0.1/m.git", false},
      {"http://api.example.com", "http://git.example.com/m.git", false},
      {"http://192.0.2.7:8080", "http://0.0.0.0:8080/m.git", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " -> " + c.url);
    const MasterAPI api(c.service, "alice", "t");
    auto checked = api.CheckTokenDestination(c.url);
    EXPECT_EQ(checked.has_value(), c.allowed);
    if (!c.allowed) {
      const std::string host = OriginOf(c.service)->host;
      const bool local = host == "0.0.0.0";
      EXPECT_EQ(checked.error().message,
                "the session's token is sent over plain http only to the service's own host (" +
                    host + ")" + (local ? " or a loopback address" : "") + ", not to " + c.url);
    }
  }
}

TEST(MasterAPITokens, NeverFollowARedirectToAnotherOrigin) {
  // Started before the origin server, whose handler builds its redirects from this address.
  FakeServer elsewhere;
  // Atomic, because the server's thread counts while the test's thread reads.
  std::atomic<int> elsewhereHits = 0;
  elsewhere.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++elsewhereHits;
    res.set_content(R"({"url":"stolen"})", "application/json");
  });
  elsewhere.Start();
  FakeServer origin;
  origin.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    // The target keeps its query, so a client that followed the redirect would get the usable URL
    // prepared above, and the calls below would succeed.
    res.set_redirect(elsewhere.url() + req.target);
  });
  origin.Start();
  const MasterAPI api(origin.url(), "alice", "alice-token");
  EXPECT_EQ(api.ping(), PingAnswer::kNotSignedIn);
  EXPECT_FALSE(api.GetRepoURL("alice", "m"));
  EXPECT_FALSE(api.GetAssetURL("alice", "m", "c", "w.bin", "PUT"));
  // The hits are checked as well as the results: a request sent elsewhere and then discarded would
  // already have carried the token.
  EXPECT_EQ(elsewhereHits, 0);
}

TEST(MasterAPILimits, AServiceThatNeverAnswersEndsTheRequest) {
  ScriptedServer silent({ScriptedServer::kSilent});
  // The server accepts the connection and stays silent, so it is the idle limit of 1 second that
  // ends the request, not the 30 seconds allowed for connecting.
  const MasterAPI api(silent.url(), ServiceLimits{.connectSeconds = 30, .idleSeconds = 1});
  auto listing = api.ListModels("alice");
  ASSERT_FALSE(listing);
  // No status ever arrived, so the error must not look like an answer of the service.
  EXPECT_FALSE(listing.error().IsRefusal());
  EXPECT_EQ(
      listing.error().message,
      "Get \"" + silent.url() + "/users/alice/models\": the server sent nothing for 1 seconds");
  EXPECT_EQ(silent.Accepted(), 1);  // a time limit is not retried
}

TEST(MasterAPIPaths, EachUserNameAndTagIsOnePathSegment) {
  // Only unreserved characters and sub-delimiters stay as they are; a segment of dots cannot be
  // resolved away.
  FakeServer fake;
  std::vector<std::string> targets;
  std::mutex mutex;
  // The handler sets no content. An empty answer with status 200 is accepted by GetModel,
  // ListModelTags and ping, so the calls succeed and only their targets matter. The raw target is
  // recorded because httplib decodes the escapes in req.path.
  fake.server().Get(".*", [&](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mutex);
    targets.push_back(req.target);
  });
  fake.Start();
  MasterAPI api(fake.url(), "..", "token");
  // In the tag only ":" and "@" are escaped. The "/" and "?" in the name must be, or they would
  // start another segment or a query. The user name ".." becomes %2E%2E, which cannot climb to a
  // parent path unless it is decoded first.
  ASSERT_TRUE(api.GetModel("..", "a b/c?d#e%", "!$&'()*+,;=:@~._-"));
  ASSERT_TRUE(api.ListModelTags("al/ice", "."));
  ASSERT_TRUE(api.ping());
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "/users/%2E%2E/models/a%20b%2Fc%3Fd%23e%25/!$&'()*+,;=%3A%40~._-",
                         "/users/al%2Fice/models/%2E",
                         "/ping/%2E%2E",
                     }));
}

TEST(MasterAPICredentials, TheTokenGoesToTheServiceAloneAndABlankClientSendsNone) {
  // Another origin that a service route redirects to sees neither the token nor the request:
  // the redirect is the answer.
  FakeServer elsewhere;
  int reachedElsewhere = 0;
  elsewhere.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++reachedElsewhere;
    res.set_content("[]", "application/json");
  });
  elsewhere.Start();
  FakeServer service;
  std::vector<std::string> authorizations;
  std::mutex mutex;
  // The header is recorded before any redirect is set, so the list shows each request that reached
  // the service, including one that follows a redirect within it.
  service.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    authorizations.push_back(req.get_header_value("Authorization"));
    if (req.path == "/users/alice/models/m/t") res.set_redirect(elsewhere.url() + req.path, 302);
    if (req.path == "/users/alice/models/m") res.set_redirect("/users/alice/models/moved", 302);
  });
  service.Start();
  // This client makes three requests: one for GetModel, whose redirect is not followed, and two
  // for ListModelTags, which goes on to the moved address.
  MasterAPI signedIn(service.url(), "alice", "alice-token");
  auto model = signedIn.GetModel("alice", "m", "t");
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().refusalStatus, 302);
  EXPECT_EQ(reachedElsewhere, 0);
  // A redirect within the service is followed, the token along.
  ASSERT_TRUE(signedIn.ListModelTags("alice", "m"));
  MasterAPI blank(service.url());
  // The empty answer cannot be parsed, which shows that the blank client's request did reach the
  // service.
  ASSERT_TRUE(blank.GetRepoURL("alice", "m").error().message.starts_with("Cannot parse JSON."));
  // The final entry is the blank client's: get_header_value gives an empty string when the header
  // is absent.
  EXPECT_EQ(authorizations, (std::vector<std::string>{"Bearer alice-token", "Bearer alice-token",
                                                      "Bearer alice-token", ""}));
}

TEST_F(MasterAPIAnswers, RefusedLogIsTheErrorWithTheBody) {
  std::FILE* out = std::tmpfile();
  // A refusal with a body is reported in the service's words; without one, a sentence names the
  // log and the status.
  for (const auto& [code, text, error] :
       {std::tuple{404, "model m:t of user alice not found", "model m:t of user alice not found"},
        std::tuple{500, "", "The service refused the log of m:t with status 500"}}) {
    Answer(code, text);
    auto log = api->LogModel("alice", "m", "t", out, false);
    ASSERT_FALSE(log);
    EXPECT_EQ(log.error().message, error);
  }
  // Nothing of a refusal reaches the log's output.
  EXPECT_EQ(std::ftell(out), 0);
  std::fclose(out);
}

TEST(MasterAPITransport, FailuresAreReturnedAndPingNeedsASession) {
  testing::ScopedEnv noWaits("NIMBO_RETRY_WAIT_SCALE", "0");
  // Nothing listens on this port, so the connection itself fails and no status exists.
  const std::string base = "http://127.0.0.1:" + std::to_string(testing::UnusedPort());
  MasterAPI blank(base);
  auto log = blank.LogModel("alice", "m", "t", stdout, true);
  ASSERT_FALSE(log);
  EXPECT_FALSE(log.error().IsRefusal());
  // Only the start is compared, since what follows holds the port number and the transport's own
  // wording.
  EXPECT_TRUE(log.error().message.starts_with("Get \"" + base +
                                              "/users/alice/models/m/t/log?follow=true\": "
                                              "Failed to connect to 127.0.0.1 port "))
      << log.error().message;
  auto listing = blank.ListModels("alice");
  ASSERT_FALSE(listing);
  EXPECT_TRUE(listing.error().message.starts_with("Get \"" + base + "/users/alice/models\": "));
  // Without a session there is no user to put in the path, so the error is about the session and
  // not about the failed connection.
  auto ping = blank.ping();
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().message, "The service cannot be pinged without a session");
}

}  // namespace
}  // namespace nimbo
