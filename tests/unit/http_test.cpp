#include "api/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "test_support.h"

namespace nimbo {
namespace {

using testing::FakeServer;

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
  EXPECT_EQ(seen.Header("User-Agent"), "nimbo/0.0.4");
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

}  // namespace
}  // namespace nimbo
