#include "serve/routes.h"

#include <gtest/gtest.h>

#include "model/validate.h"
#include "model/yaml.h"

namespace nimbo {
namespace {

TEST(CleanURLPath, Rules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "/"},          {"/", "/"},
      {"a/b", "/a/b"},    {"//a///b", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"},
      {"/../a", "/a"},    {"/a/b/", "/a/b/"},  // a trailing slash stays
      {"/a/b/..", "/a"},  {"/a/b/../", "/a/"},
      {"/.", "/"},        {"/model/u/m/t", "/model/u/m/t"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanURLPath(c.in), c.want) << c.in;
}

TEST(MatchRoute, Routes) {
  using K = Route::Kind;
  struct Case {
    std::string method, target;
    K kind;
    std::string user, model, tag, query, location;
    std::string driver = "";  // for Proxy: what the driver is asked for
  } cases[] = {
      {"GET", "/api/users/alice/models/m/latest", K::ModelAnswer, "alice", "m", "latest", "", ""},
      {"GET", "/api/users/a%20b/models/m/t?x=1", K::ModelAnswer, "a b", "m", "t", "x=1", ""},
      {"POST", "/api/users/alice/models/m/latest", K::NotFound, "", "", "", "", ""},
      {"HEAD", "/api/users/alice/models/m/latest", K::NotFound, "", "", "", "", ""},
      {"GET", "/model/anyone/anything/old?x=1", K::Proxy, "anyone", "anything", "old", "x=1", "",
       "/?x=1"},
      {"POST", "/model/u/m/t", K::Proxy, "u", "m", "t", "", "", "/"},
      {"GET", "http://localhost:8081/model/u/m/t?q", K::Proxy, "u", "m", "t", "q", "", "/?q"},
      {"PUT", "/model/alice/m/latest", K::NotFound, "", "", "", "", ""},
      {"GET", "/model/u/m", K::NotFound, "", "", "", "", ""},
      // The path below the model's is the driver's own, as it was sent.
      {"GET", "/model/u/m/t/extra", K::Proxy, "u", "m", "t", "", "", "/extra"},
      {"GET", "/model/u/m/t/", K::Proxy, "u", "m", "t", "", "", "/"},
      {"POST", "/model/u/m/t/v1/score?x=1&y=%2F", K::Proxy, "u", "m", "t", "x=1&y=%2F", "",
       "/v1/score?x=1&y=%2F"},
      {"GET", "/model/a%20b/m/t/p%20q/a/b/c/d", K::Proxy, "a b", "m", "t", "", "",
       "/p%20q/a/b/c/d"},
      // An encoded "/" belongs to its name.
      {"GET", "/model/u/m/t%2Fx", K::Proxy, "u", "m", "t/x", "", "", "/"},
      {"GET", "/", K::NotFound, "", "", "", "", ""},
      {"GET", "/model//m/t", K::Redirect, "", "", "", "", "/model/m/t"},
      {"POST", "/model/u/./m/t?a=1&b", K::Redirect, "", "", "", "a=1&b", "/model/u/m/t?a=1&b"},
      {"GET", "/x/../model/u/m/t", K::Redirect, "", "", "", "", "/model/u/m/t"},
      {"GET", "/a%20b/../c%3Fd/", K::Redirect, "", "", "", "", "/c%3Fd/"},
      {"GET", "/model/u/%zz/t", K::BadRequest, "", "", "", "", ""},
      {"GET", "/model/u/m/t/.", K::Redirect, "", "", "", "", "/model/u/m/t"},
      {"GET", "/model/u/m/t/..", K::Redirect, "", "", "", "", "/model/u/m"},
      {"GET", "/model/u/m/t//", K::Redirect, "", "", "", "", "/model/u/m/t/"},
      {"GET", "?x", K::Redirect, "", "", "", "x", "/?x"},
      {"GET", "/a/b/c/d/e/f/g/h/i", K::NotFound, "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    Route r = MatchRoute(c.method, c.target);
    const std::string where = c.method + " " + c.target;
    EXPECT_EQ(r.kind, c.kind) << where;
    if (c.kind == K::ModelAnswer || c.kind == K::Proxy) {
      EXPECT_EQ(r.user + "|" + r.model + "|" + r.tag, c.user + "|" + c.model + "|" + c.tag)
          << where;
    }
    EXPECT_EQ(r.query, c.query) << where;
    EXPECT_EQ(r.location, c.location) << where;
    EXPECT_EQ(r.upstreamTarget, c.driver) << where;
  }
}

TEST(ParsePredictionTarget, NamesAndTheDriversTarget) {
  struct Case {
    std::string target;
    std::optional<std::string> read;  // "user|model|tag|driver"; nothing: not the route
  } cases[] = {
      {"/model/alice/m/latest", "alice|m|latest|/"},
      {"/model/alice/m/latest?x=1", "alice|m|latest|/?x=1"},
      {"/model/alice/m/latest/", "alice|m|latest|/"},
      {"/model/alice/m/latest/v1/a%2Fb?q=%20", "alice|m|latest|/v1/a%2Fb?q=%20"},
      {"/model/al%69ce/m%3Ax/t", "alice|m:x|t|/"},
      {"/model/alice/m", std::nullopt},
      {"/model/alice//latest", std::nullopt},
      {"/model//m/latest", std::nullopt},
      {"/models/alice/m/latest", std::nullopt},
      {"/modelalice/m/latest", std::nullopt},
      {"/api/users/alice/models/m/latest", std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = ParsePredictionTarget(c.target);
    ASSERT_TRUE(read) << c.target;
    std::optional<std::string> got;
    if (*read) {
      got = (*read)->user + "|" + (*read)->model + "|" + (*read)->tag + "|" + (*read)->driverTarget;
    }
    EXPECT_EQ(got, c.read) << c.target;
  }
  EXPECT_FALSE(ParsePredictionTarget("/model/a%zzb/m/t"));
  EXPECT_FALSE(ParsePredictionTarget("/model/a/m/t%4"));
}

Value Config(const std::string& text) {
  auto config = LoadYAMLFromString(text);
  EXPECT_TRUE(config);
  EXPECT_TRUE(VerifyModelConfig(*config));
  FillModelDefaults(*config);
  return *config;
}

const std::string kModel =
    "name: m\n"
    "image: python3\n"
    "input_space:\n  in: str\n"
    "output_space:\n  out: str\n"
    "main:\n  type: python\n  entrypoint: serve.py::predict\n";

TEST(ModelAnswer, SpecThenStatusAllScalarsText) {
  PlainAnswer answer = ModelAnswer(Config(kModel));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.contentType, "application/json");
  EXPECT_EQ(answer.body,
            R"({"spec":{"assets":[],"image":"nimbo/python3","input_space":{"in":"str"},)"
            R"("main":{"entrypoint":"serve.py::predict","type":"python"},"name":"m",)"
            R"("output_space":{"out":"str"},"resources":{"cpu":"1","memory":"1Gi"},"setup":[]},)"
            R"("status":"LIVE"})");
  PlainAnswer cpu = ModelAnswer(Config(kModel + "resources:\n  cpu: 2\n"));
  EXPECT_NE(cpu.body.find(R"("resources":{"cpu":"2"})"), std::string::npos) << cpu.body;
}

TEST(ModelAnswer, ConfigThatCannotBeEncoded) {
  Value config(Value::Map{{"name", "a\xff"}, {"tag", 1.5}});
  PlainAnswer answer = ModelAnswer(config);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(answer.body,
            "Unable to dump JSON: [json.exception.type_error.316] invalid UTF-8 byte at index 1: "
            "0xFF. map[spec:map[name:a\xff tag:1.5] status:LIVE]\n");
}

TEST(AnswerModelRoute, FirstMismatchOnly) {
  ModelRoute route{"alice", "m", "latest", PlainAnswer{200, "application/json", "{}", ""}};
  struct Case {
    std::string user, model, tag;
    int status;
    std::string body;
  } cases[] = {
      {"alice", "m", "latest", 200, "{}"},
      {"bob", "x", "beta", 400,
       "User name does not match. Expected \"alice\" but get \"bob\" :(\n"},
      {"alice", "M", "beta", 400, "Model name does not match. Expected \"m\" but get \"M\" :(\n"},
      {"alice", "m", "Latest", 400,
       "Model tag does not match. Expected \"latest\" but get \"Latest\" :(\n"},
  };
  for (const Case& c : cases) {
    bool matched = true;
    PlainAnswer answer = AnswerModelRoute(route, c.user, c.model, c.tag, matched);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(matched, c.status == 200);
    if (c.status == 400) {
      EXPECT_EQ(answer.contentType, "text/plain; charset=utf-8");
    }
  }
}

TEST(RequestLogLine, WholeLine) {
  EXPECT_EQ(RequestLogLine("127.0.0.1:5555", "GET", "/api/users/alice/models/m/latest", "HTTP/1.1",
                           {"Get model alice/m:latest"}),
            "127.0.0.1:5555 GET /api/users/alice/models/m/latest HTTP/1.1 "
            "[Get model alice/m:latest]\n");
  EXPECT_EQ(RequestLogLine("[::1]:1", "GET", "/", "HTTP/1.0", {}), "[::1]:1 GET / HTTP/1.0 []\n");
}

}  // namespace
}  // namespace nimbo
