#include "api/http.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "test_support.h"
#include "util/build_settings.h"

namespace nimbo {
namespace {

using std::chrono::milliseconds;
using testing::FakeServer;
using testing::ScriptedServer;

// Whatever the fake server saw of the last request.
struct Seen {
  std::mutex mu;
  std::string method, body;
  httplib::Headers headers;
  void Take(const httplib::Request& req) {
    std::lock_guard lock(mu);
    method = req.method;
    body = req.body;
    headers = req.headers;
  }
  std::string Header(const std::string& name) {
    std::lock_guard lock(mu);
    auto it = headers.find(name);
    return it == headers.end() ? "(none)" : it->second;
  }
};

TEST(Perform, SendsHeadersAndReturnsTheAnswer) {
  FakeServer fake;
  Seen seen;
  fake.server().Get("/thing", [&](const httplib::Request& req, httplib::Response& res) {
    seen.Take(req);
    res.status = 418;
    res.set_header("X-Answer", "42");
    res.set_content("short and stout", "text/plain");
  });
  fake.Start();
  HttpRequest request;
  request.url = fake.url() + "/thing";
  request.headers = {"X-Probe: 1"};
  auto answer = Perform(request);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 418);
  EXPECT_EQ(answer->body, "short and stout");
  EXPECT_NE(std::find(answer->headers.begin(), answer->headers.end(),
                      std::pair<std::string, std::string>("X-Answer", "42")),
            answer->headers.end());
  EXPECT_EQ(seen.Header("User-Agent"), std::string("nimbo/") + settings::kVersion);
  EXPECT_EQ(seen.Header("X-Probe"), "1");
  EXPECT_EQ(seen.Header("Authorization"), "(none)");
}

TEST(Perform, StreamsAnUploadChunkedWithoutExpect) {
  FakeServer fake;
  Seen seen;
  fake.server().Put("/blob", [&](const httplib::Request& req, httplib::Response& res) {
    seen.Take(req);
    res.set_content("ok", "text/plain");
  });
  fake.Start();
  std::string data(200000, 'x');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  std::size_t offset = 0;
  HttpRequest request;
  request.method = "PUT";
  request.url = fake.url() + "/blob";
  request.headers = {"Content-Type: application/octet-stream"};
  request.read_body = [&](char* buf, std::size_t size) {
    std::size_t n = std::min<std::size_t>(size, std::min<std::size_t>(1024, data.size() - offset));
    std::memcpy(buf, data.data() + offset, n);
    offset += n;
    return n;
  };
  auto answer = Perform(request);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.body, data);
  EXPECT_EQ(seen.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(seen.Header("Expect"), "(none)");
  EXPECT_EQ(seen.Header("Content-Length"), "(none)");
}

TEST(Perform, SendsBasicAuthentication) {
  FakeServer fake;
  Seen seen;
  fake.server().Post("/token", [&](const httplib::Request& req, httplib::Response& res) {
    seen.Take(req);
    res.set_content("{}", "application/json");
  });
  fake.Start();
  HttpRequest request;
  request.method = "POST";
  request.url = fake.url() + "/token";
  request.body = "grant_type=code";
  request.basic_user = "client";
  request.basic_password = "s3cret";
  ASSERT_TRUE(Perform(request));
  EXPECT_EQ(seen.Header("Authorization"), "Basic Y2xpZW50OnMzY3JldA==");
  EXPECT_EQ(seen.body, "grant_type=code");
}

TEST(Perform, RedirectToAnotherHostDropsAuthorization) {
  FakeServer target;
  Seen seen;
  target.server().Get("/landing", [&](const httplib::Request& req, httplib::Response& res) {
    seen.Take(req);
    res.set_content("landed", "text/plain");
  });
  target.Start();
  FakeServer origin;
  origin.server().Get("/start", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(target.url() + "/landing");
  });
  origin.Start();
  HttpRequest request;
  request.url = origin.url() + "/start";
  request.headers = {"Authorization: Bearer secret-token"};
  auto answer = Perform(request);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->body, "landed");
  EXPECT_EQ(seen.Header("Authorization"), "(none)");
}

TEST(Perform, StopsAfterThirtyRedirects) {
  FakeServer fake;
  std::atomic<int> hops = 0;
  fake.server().Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
    ++hops;
    res.set_redirect("/loop");
  });
  fake.Start();
  HttpRequest request;
  request.url = fake.url() + "/loop";
  auto answer = Perform(request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "Get \"" + request.url + "\": Maximum (30) redirects followed");
  EXPECT_EQ(hops, 31);
}

TEST(Perform, HandsChunksToOnBodyAndStopsWhenItRefuses) {
  FakeServer fake;
  fake.server().Get("/stream", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= 3) {
        sink.done();
        return true;
      }
      sink.write("abc", 3);
      return true;
    });
  });
  fake.Start();
  std::string got;
  HttpRequest request;
  request.url = fake.url() + "/stream";
  request.on_body = [&](std::string_view chunk) {
    got += chunk;
    return true;
  };
  auto answer = Perform(request);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(answer->body, "");

  request.on_body = [](std::string_view) { return false; };
  auto refused = Perform(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Get \"" + request.url + "\": Failure writing output to destination");
}

TEST(Perform, CollectedBodiesAreCappedStreamedOnesAreNot) {
  // An endless answer: the server writes for as long as the client reads.
  FakeServer fake;
  const std::string piece(64 << 10, 'x');
  fake.server().Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](std::size_t, httplib::DataSink& sink) {
      return sink.write(piece.data(), piece.size());
    });
  });
  fake.server().Get("/large", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain",
                                     [&](std::size_t offset, httplib::DataSink& sink) {
                                       if (offset >= kMaxCollectedBody + piece.size()) {
                                         sink.done();
                                         return true;
                                       }
                                       return sink.write(piece.data(), piece.size());
                                     });
  });
  fake.Start();
  HttpRequest request;
  request.url = fake.url() + "/endless";
  auto endless = Perform(request);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message,
            "Get \"" + request.url + "\": the answer is larger than 8 MiB");

  // A streamed body (a followed log) has no limit.
  request.url = fake.url() + "/large";
  std::size_t streamed = 0;
  request.on_body = [&](std::string_view chunk) {
    streamed += chunk.size();
    return true;
  };
  auto large = Perform(request);
  ASSERT_TRUE(large) << large.error().message;
  EXPECT_EQ(streamed, kMaxCollectedBody + piece.size());
}

TEST(Perform, OnBodyTakesOnlyTheBodyOfASuccess) {
  FakeServer fake;
  fake.server().Get("/refused", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such log", "text/plain");
  });
  fake.Start();
  std::string streamed;
  HttpRequest request;
  request.url = fake.url() + "/refused";
  request.on_body = [&](std::string_view chunk) {
    streamed += chunk;
    return true;
  };
  auto answer = Perform(request);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 404);
  EXPECT_EQ(answer->body, "no such log");
  EXPECT_EQ(streamed, "");
}

// Requests that carry credentials never follow a redirect to another origin: there, neither the
// body (a password, a client secret) nor the header may arrive.
TEST(Perform, RedirectPoliciesOfRequestsWithCredentials) {
  FakeServer elsewhere;
  std::atomic<int> elsewhereHits = 0;
  elsewhere.server().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++elsewhereHits;
    res.set_content("stolen", "text/plain");
  });
  elsewhere.server().Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++elsewhereHits;
    res.set_content("stolen", "text/plain");
  });
  elsewhere.Start();
  FakeServer origin;
  Seen seen;
  origin.server().Post("/token", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", elsewhere.url() + "/token");
  });
  origin.server().Get("/ping/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(elsewhere.url() + "/ping/alice");
  });
  origin.server().Get("/ping/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/ping/here");
  });
  origin.server().Get("/ping/here", [&](const httplib::Request& req, httplib::Response& res) {
    seen.Take(req);
    res.set_content("pong", "text/plain");
  });
  origin.Start();

  HttpRequest token;
  token.method = "POST";
  token.url = origin.url() + "/token";
  token.body = R"({"password":"hunter2","client_secret":"s"})";
  token.redirects = Redirects::kNever;
  auto refused = Perform(token);
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 307);

  HttpRequest ping;
  ping.url = origin.url() + "/ping/away";
  ping.headers = {"Authorization: Bearer secret-token"};
  ping.redirects = Redirects::kSameOrigin;
  auto away = Perform(ping);
  ASSERT_TRUE(away) << away.error().message;
  EXPECT_EQ(away->status, 302);
  EXPECT_EQ(elsewhereHits, 0);

  // Within the same origin the request is followed, header and all.
  ping.url = origin.url() + "/ping/moved";
  auto moved = Perform(ping);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->status, 200);
  EXPECT_EQ(moved->body, "pong");
  EXPECT_EQ(seen.Header("Authorization"), "Bearer secret-token");
}

TEST(Perform, TransportErrorNamesMethodAndUrl) {
  const int port = testing::UnusedPort();
  HttpRequest request;
  request.method = "DELETE";
  request.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto answer = Perform(request);
  ASSERT_FALSE(answer);
  const std::string p = std::to_string(port);
  EXPECT_EQ(testing::MaskConnectTime(answer.error().message),
            "Delete \"http://127.0.0.1:" + p + "/x\": Failed to connect to 127.0.0.1 port " + p +
                " after N ms: Couldn't connect to server");
}

// The waits and notices of a retry policy, recorded instead of slept and printed.
struct RetryRecord {
  std::vector<milliseconds> waits;
  std::vector<std::string> notices;
  RetryPolicy Policy() {
    RetryPolicy policy;
    policy.retries = 3;
    policy.sleep = [this](milliseconds wait) { waits.push_back(wait); };
    policy.notify = [this](const std::string& line) { notices.push_back(line); };
    return policy;
  }
};

std::string Answer(int status, const std::string& body, const std::string& extraHeaders = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         extraHeaders + "\r\n" + body;
}

TEST(PerformRetries, ConnectionFailuresAndOverloadedAnswersOnlyThenTheLastOutcomeStands) {
  const std::string drop = ScriptedServer::kDrop;
  struct Case {
    const char* what;
    std::vector<std::string> replies;
    std::string outcome;               // "STATUS BODY" or "error TEXT" (the URL written as URL)
    std::vector<std::string> reasons;  // of the notices, in order
  };
  const Case cases[] = {
      {"a 503, then the answer",
       {Answer(503, "busy"), Answer(200, "ok")},
       "200 ok",
       {"503 Service Unavailable"}},
      {"a dropped connection, then the answer",
       {drop, Answer(200, "ok")},
       "200 ok",
       {"Empty reply from server"}},
      {"three failures, then the error",
       {drop, Answer(502, ""), Answer(504, ""), drop},
       "error Get \"URL\": Empty reply from server",
       {"Empty reply from server", "502 Bad Gateway", "504 Gateway Timeout"}},
      {"overloaded four times: the last answer stands",
       {Answer(503, "1"), Answer(503, "2"), Answer(503, "3"), Answer(503, "4")},
       "503 4",
       {"503 Service Unavailable", "503 Service Unavailable", "503 Service Unavailable"}},
      {"a refusal is never retried",
       {Answer(404, "no such model"), Answer(200, "ok")},
       "404 no such model",
       {}},
      {"nor is any other error status",
       {Answer(500, "broken"), Answer(200, "ok")},
       "500 broken",
       {}},
      {"a Retry-After beyond the limit ends the retries",
       {Answer(503, "maintenance", "Retry-After: 3600\r\n"), Answer(200, "ok")},
       "503 maintenance",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server(c.replies);
    RetryRecord record;
    HttpRequest request;
    request.url = server.url() + "/users/alice/models?x=1";
    request.retry = record.Policy();
    auto answer = Perform(request);
    std::string outcome = answer ? std::to_string(answer->status) + " " + answer->body
                                 : "error " + answer.error().message;
    if (auto at = outcome.find(request.url); at != std::string::npos) {
      outcome.replace(at, request.url.size(), "URL");
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(server.Accepted(), static_cast<int>(c.reasons.size()) + 1);
    ASSERT_EQ(record.notices.size(), c.reasons.size());
    ASSERT_EQ(record.waits.size(), c.reasons.size());
    for (std::size_t i = 0; i < c.reasons.size(); ++i) {
      // About 1 s, 2 s, 4 s: each at least its nominal wait and at most half again.
      const milliseconds nominal(1000 << i);
      EXPECT_GE(record.waits[i], nominal);
      EXPECT_LE(record.waits[i], nominal * 3 / 2);
      char wait[32];
      std::snprintf(wait, sizeof wait, "%.1f s",
                    static_cast<double>(record.waits[i].count()) / 1000);
      EXPECT_EQ(record.notices[i], "Retrying GET " + server.url() + "/users/alice/models in " +
                                       wait + " (retry " + std::to_string(i + 1) +
                                       " of 3): " + c.reasons[i]);
    }
  }
}

TEST(PerformRetries, ARetryAfterWithinTheLimitIsWaitedFor) {
  ScriptedServer server({Answer(503, "", "Retry-After: 9\r\n"), Answer(200, "ok")});
  RetryRecord record;
  HttpRequest request;
  request.url = server.url() + "/ping/alice";
  request.retry = record.Policy();
  auto answer = Perform(request);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(record.waits, std::vector<milliseconds>{milliseconds(9000)});
}

TEST(PerformRetries, NothingIsRetriedWithoutAPolicy) {
  ScriptedServer server({ScriptedServer::kDrop, Answer(200, "ok")});
  HttpRequest request;
  request.url = server.url() + "/x";
  auto answer = Perform(request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "Get \"" + request.url + "\": Empty reply from server");
  EXPECT_EQ(server.Accepted(), 1);
}

TEST(PerformRetries, AStreamedAnswerIsNotRepeatedOnceItsBytesWereHandedOn) {
  // The answer breaks off after "partial": a log already written to the console must not be
  // written twice, while a collected answer can simply be asked for again.
  const std::string broken = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial";
  for (const bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "streamed" : "collected");
    ScriptedServer server({broken, Answer(200, "whole")});
    RetryRecord record;
    HttpRequest request;
    request.url = server.url() + "/log";
    request.retry = record.Policy();
    std::string written;
    if (streamed) {
      request.on_body = [&](std::string_view chunk) {
        written += chunk;
        return true;
      };
    }
    auto answer = Perform(request);
    if (streamed) {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().message.find("transfer closed with 93 bytes remaining") !=
                  std::string::npos)
          << answer.error().message;
      EXPECT_EQ(written, "partial");
      EXPECT_EQ(server.Accepted(), 1);
    } else {
      ASSERT_TRUE(answer) << answer.error().message;
      EXPECT_EQ(answer->body, "whole");
      EXPECT_EQ(server.Accepted(), 2);
    }
  }
}

TEST(PerformRetries, AStreamedUploadStartsAgainFromItsFirstByte) {
  FakeServer fake;
  std::mutex mu;
  std::vector<std::string> received;
  fake.server().Put("/blob", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    received.push_back(req.body);
    res.status = received.size() == 1 ? 503 : 200;
  });
  fake.Start();
  const std::string data(5000, 'd');
  for (const bool restartable : {true, false}) {
    SCOPED_TRACE(restartable ? "restartable" : "not restartable");
    received.clear();
    std::size_t offset = 0;
    int restarts = 0;
    RetryRecord record;
    HttpRequest request;
    request.method = "PUT";
    request.url = fake.url() + "/blob";
    request.retry = record.Policy();
    request.read_body = [&](char* buf, std::size_t size) {
      std::size_t n = std::min(size, data.size() - offset);
      std::memcpy(buf, data.data() + offset, n);
      offset += n;
      return n;
    };
    if (restartable) {
      request.restart_body = [&]() -> Result<> {
        ++restarts;
        offset = 0;
        return {};
      };
    }
    auto answer = Perform(request);
    ASSERT_TRUE(answer) << answer.error().message;
    if (restartable) {
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(restarts, 1);
      EXPECT_EQ(received, (std::vector<std::string>{data, data}));
    } else {
      // Its first bytes are gone: the answer stands.
      EXPECT_EQ(answer->status, 503);
      EXPECT_EQ(received.size(), 1u);
      EXPECT_TRUE(record.notices.empty());
    }
  }
}

TEST(PerformRetries, AFailingRestartEndsTheRequestWithItsError) {
  ScriptedServer server({Answer(503, ""), Answer(200, "ok")});
  RetryRecord record;
  HttpRequest request;
  request.method = "PUT";
  request.url = server.url() + "/blob";
  request.retry = record.Policy();
  request.read_body = [](char*, std::size_t) -> std::size_t { return 0; };
  request.restart_body = []() -> Result<> { return Fail("open w.bin: no such file or directory"); };
  auto answer = Perform(request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "open w.bin: no such file or directory");
  EXPECT_EQ(server.Accepted(), 1);
}

TEST(Perform, AServerThatNeverAnswersEndsTheRequestAtTheIdleLimit) {
  ScriptedServer server({ScriptedServer::kSilent});
  HttpRequest request;
  request.url = server.url() + "/users/alice/models";
  request.idle_timeout_s = 1;
  auto answer = Perform(request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message,
            "Get \"" + request.url + "\": the server sent nothing for 1 seconds");
}

TEST(Perform, AnOptionLibcurlCannotApplyFailsTheRequestBeforeItIsSent) {
  // libcurl refuses texts over 8 MB: the CA bundle would silently be the system's.
  FakeServer fake;
  std::atomic<int> hits = 0;
  fake.server().Get("/x", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  fake.Start();
  testing::ScopedEnv bundle("SSL_CERT_FILE", std::string(9 << 20, 'c'));
  HttpRequest request;
  request.url = fake.url() + "/x";
  auto answer = Perform(request);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "Get \"" + request.url +
                                        "\": cannot set CURLOPT_CAINFO on libcurl " +
                                        curl_version_info(CURLVERSION_NOW)->version +
                                        ": A libcurl function was given a bad argument");
  EXPECT_EQ(hits, 0);
}

TEST(OriginOf, SchemeAndHostInLowerCaseAndThePortFilledIn) {
  struct Case {
    const char* url;
    std::optional<UrlOrigin> origin;
  };
  const Case cases[] = {
      {"http://0.0.0.0:8080/git/alice/m.git", UrlOrigin{"http", "0.0.0.0", "8080"}},
      {"HTTPS://Git.Example.COM/m.git", UrlOrigin{"https", "git.example.com", "443"}},
      {"http://[::1]/x", UrlOrigin{"http", "[::1]", "80"}},
      {"/relative/path", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(OriginOf(c.url), c.origin);
  }
}

}  // namespace
}  // namespace nimbo
