// The forwarding core (src/front) with real sockets in this process: a front on a free port whose
// site forwards every request to a scripted upstream (on TCP or a Unix socket) under a policy of
// the test's choosing, and the pure parts (the header policy, the resend rule) as tables.
#include "front/forward.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "front/header_policy.h"
#include "front/server.h"
#include "raw_http.h"
#include "test_support.h"

namespace nimbo::front {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::RawClient;
using testing::ReadBytes;
using testing::ReadHead;
using testing::ScriptedUpstream;
using testing::SendAll;

// --- The header policy ---------------------------------------------------------------------------

// The headers as "Name: value" lines, in order.
std::string Lines(const http::fields& fields) {
  std::string out;
  for (const auto& field : fields) {
    out += std::string(StdView(field.name_string())) + ": " + std::string(StdView(field.value())) +
           "\n";
  }
  return out;
}

// Builds test headers with insert, which keeps a second header of the same name where set would
// replace the first. The row with two X-Forwarded-For headers depends on that.
http::fields Fields(std::initializer_list<std::pair<const char*, const char*>> headers) {
  http::fields fields;
  for (const auto& [name, value] : headers) fields.insert(name, value);
  return fields;
}

TEST(HeaderPolicy, RequestHeadersForTheUpstream) {
  // The second member decides whether the client's address is appended to X-Forwarded-For, so
  // relay is the rule set that leaves that header as it was sent.
  const HeaderRules pass{AuthorizationRule::kPass, true};
  const HeaderRules strip{AuthorizationRule::kStrip, true};
  const HeaderRules relay{AuthorizationRule::kPass, false};
  // One row holds the headers before and after the rewrite, plus the expected return value, which
  // tells whether a Host header is present. The wanted text also fixes the order: when earlier
  // X-Forwarded-For values are joined, the single result moves to the end, behind X-A.
  struct Case {
    const char* name;
    http::fields in;
    HeaderRules rules;
    std::string want;
    bool hasHost;
  } cases[] = {
      {"end-to-end headers stay, in order",
       Fields({{"Host", "h"}, {"Content-Type", "a/b"}, {"X-Probe", "1"}}), relay,
       "Host: h\nContent-Type: a/b\nX-Probe: 1\n", true},
      {"every hop-by-hop header goes",
       Fields({{"Connection", "keep-alive"},
               {"Proxy-Connection", "x"},
               {"Keep-Alive", "timeout=5"},
               {"Proxy-Authenticate", "x"},
               {"Proxy-Authorization", "Basic x"},
               {"TE", "trailers"},
               {"Trailer", "X-T"},
               {"Transfer-Encoding", "chunked"},
               {"Upgrade", "websocket"},
               {"X-Probe", "1"}}),
       relay, "X-Probe: 1\n", false},
      {"headers that Connection names go, whatever their case",
       Fields({{"Connection", "close, X-Hop,x-other"},
               {"X-Hop", "1"},
               {"X-Other", "2"},
               {"X-Kept", "3"}}),
       relay, "X-Kept: 3\n", false},
      {"Expect is the front's to answer", Fields({{"Expect", "100-continue"}, {"X-A", "1"}}), relay,
       "X-A: 1\n", false},
      {"Authorization passes on", Fields({{"Authorization", "Bearer t"}}), relay,
       "Authorization: Bearer t\n", false},
      {"Authorization is stripped", Fields({{"Authorization", "Bearer t"}, {"X-A", "1"}}), strip,
       "X-A: 1\nX-Forwarded-For: 192.0.2.1\n", false},
      {"X-Forwarded-For gains the client", Fields({{"Host", "h"}}), pass,
       "Host: h\nX-Forwarded-For: 192.0.2.1\n", true},
      {"earlier X-Forwarded-For values come first, in one header",
       Fields({{"X-Forwarded-For", "198.51.100.1"},
               {"X-A", "1"},
               {"x-forwarded-for", "198.51.100.2, 198.51.100.3"}}),
       pass, "X-A: 1\nX-Forwarded-For: 198.51.100.1, 198.51.100.2, 198.51.100.3, 192.0.2.1\n",
       false},
      {"without appending, X-Forwarded-For stays as sent",
       Fields({{"X-Forwarded-For", "198.51.100.1"}}), relay, "X-Forwarded-For: 198.51.100.1\n",
       false},
  };
  // The rows are not const because the rewrite edits the headers of the row in place.
  for (Case& c : cases) {
    const bool hasHost = RewriteRequestHeaders(c.in, c.rules, "192.0.2.1");
    EXPECT_EQ(Lines(c.in), c.want) << c.name;
    EXPECT_EQ(hasHost, c.hasHost) << c.name;
  }
}

TEST(HeaderPolicy, AnswerHeadersForTheClient) {
  // Answers lose the hop-by-hop headers and whatever Connection names, here X-Hop, as requests do.
  // Authorization stays, since the rule for stripping it belongs to requests.
  http::fields answer = Fields({{"Content-Type", "a/b"},
                                {"Connection", "keep-alive, X-Hop"},
                                {"Keep-Alive", "timeout=5"},
                                {"X-Hop", "1"},
                                {"Transfer-Encoding", "chunked"},
                                {"Authorization", "kept"},
                                {"Set-Cookie", "a=1"}});
  RewriteAnswerHeaders(answer);
  EXPECT_EQ(Lines(answer), "Content-Type: a/b\nAuthorization: kept\nSet-Cookie: a=1\n");
}

// --- The resend rule -----------------------------------------------------------------------------

TEST(ResendRule, OnlyARepeatableRequestThatAKeptConnectionLostBeforeAnyAnswer) {
  // The one combination that allows a resend. The third member is false because it says that part
  // of an answer has arrived. Each refused row below flips exactly one member of this set, so a
  // failing row points at the condition that is no longer checked.
  const ResendFacts yes{true, true, false, true, true, true};
  EXPECT_TRUE(MayResend(yes));
  struct Case {
    const char* name;
    ResendFacts facts;
  } refused[] = {
      {"a new connection's failure is the upstream's", {false, true, false, true, true, true}},
      {"once only", {true, false, false, true, true, true}},
      {"some of the answer came", {true, true, true, true, true, true}},
      {"not a closed connection (a header too large, a timeout)",
       {true, true, false, false, true, true}},
      {"a body streamed from the client is not at hand", {true, true, false, true, false, true}},
      {"a POST the upstream may have acted on", {true, true, false, true, true, false}},
  };
  for (const Case& c : refused) EXPECT_FALSE(MayResend(c.facts)) << c.name;
  // Repeating a GET, PUT or DELETE leaves the upstream in the same state as sending it once. POST
  // and PATCH carry no such promise, so a lost one must not be sent again unasked.
  EXPECT_TRUE(IsIdempotent(http::verb::get));
  EXPECT_TRUE(IsIdempotent(http::verb::put));
  EXPECT_TRUE(IsIdempotent(http::verb::delete_));
  EXPECT_FALSE(IsIdempotent(http::verb::post));
  EXPECT_FALSE(IsIdempotent(http::verb::patch));
}

// --- Forwarding over real sockets ----------------------------------------------------------------

// A front whose site forwards every request, its target unchanged, to one upstream.
class ForwardingFront : public Site {
 public:
  // The upstream is held by reference and must outlive the front. The tests declare it first, so
  // it is destroyed after the front.
  ForwardingFront(Upstream& upstream, ForwardPolicy policy, Clock::duration limit)
      : upstream_(upstream), policy_(std::move(policy)), limit_(limit) {}

  // Where the front listens; fails the test when it cannot.
  unsigned short Start(Clock::duration headLimit = 10s) {
    ServerSettings settings;
    settings.listenAddress = "127.0.0.1";
    // Port 0 lets the system pick a free port, which Start then returns for the client to connect
    // to. This way tests running side by side do not collide.
    settings.listenPort = 0;
    settings.headLimit = headLimit;
    settings.shortestLimit = limit_;
    settings.threads = 2;
    auto server = Server::Listen(settings, *this);
    if (!server) {
      // ASSERT macros cannot be used in a function that returns a value, so the failure is
      // recorded by hand and 0 is returned in place of a port.
      ADD_FAILURE() << server.error().message;
      return 0;
    }
    server_ = std::move(*server);
    server_->Start();
    return server_->Port();
  }

  Task<bool> Serve(Connection& c, RequestParser& request) override {
    // The limit is set before forwarding starts, so it covers the whole exchange with the
    // upstream. Its clock therefore starts after the client has begun sending.
    c.SetExchangeLimit(limit_);
    // target() is a view into the request, which Forward is also given to work on. The copy lives
    // in this coroutine's frame until the awaited Forward has finished.
    const std::string target(StdView(request.get().target()));
    co_return co_await Forward(c, request, upstream_, target, policy_);
  }

 private:
  Upstream& upstream_;
  ForwardPolicy policy_;
  Clock::duration limit_;
  std::unique_ptr<Server> server_;  // last: it serves this site
};

// A policy that makes failures visible: the answer's body is the bare cause, so a test can compare
// it. The name set here is how the upstream appears in those causes, as in "read from driver".
ForwardPolicy Explaining() {
  ForwardPolicy policy;
  policy.upstreamName = "driver";
  policy.failureAnswer = [](const ForwardFailure& failure) {
    return PlainAnswer{failure.status, "text/plain", failure.cause, ""};
  };
  return policy;
}

const std::string kGet = "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";

TEST(Forward, InterimAnswersStayWithTheFrontAndTheFinalOneComes) {
  ScriptedUpstream upstream([](int fd, int) {
    ReadHead(fd);
    // The two interim answers and the final one are sent together and can arrive in a single read.
    // The front must then keep the bytes after each interim head as the start of the next answer.
    SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" +
                    Answer("done"));
  });
  Upstream to = Upstream::Loopback(upstream.port());
  ForwardingFront front(to, Explaining(), 10s);
  RawClient client(front.Start());
  client.Send(kGet);
  const std::string answer = client.ReadAnswer();
  // The first line the client sees is the 200, which shows that neither the 100 nor the 103 was
  // passed on.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\ndone")) << answer;
}

// After a 101 the connection would carry another protocol, which this front does not relay. The
// client gets a complete 502 instead of a half-made switch.
TEST(Forward, AProtocolSwitchIsRefusedWith502) {
  ScriptedUpstream upstream([](int fd, int) {
    ReadHead(fd);
    SendAll(
        fd,
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
  });
  Upstream to = Upstream::Loopback(upstream.port());
  ForwardingFront front(to, Explaining(), 10s);
  RawClient client(front.Start());
  client.Send("GET /x HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  const std::string answer = client.ReadAnswer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("driver answered 101 Switching Protocols, which is not forwarded"))
      << answer;
}

// An upstream that takes a little of a large chunked body, answers 413 and closes the connection
// under the rest (with unread bytes, the close is a reset): the client gets the 413.
TEST(Forward, AnAnswerBeforeTheWholeBodyIsTheAnswer) {
  ScriptedUpstream upstream([](int fd, int) {
    ReadHead(fd);
    // Takes about 1 MiB of a 64 MiB body, so plenty is still on its way when the answer goes out
    // and the connection closes.
    ReadBytes(fd, 1 << 20);
    SendAll(fd,
            "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\nConnection: close\r\n\r\n"
            "too big\n");
  });
  Upstream to = Upstream::Loopback(upstream.port());
  ForwardingFront front(to, Explaining(), 10s);
  RawClient client(front.Start());
  // Sending needs its own thread. Once the front stops reading, the socket buffers fill and Send
  // can block, while the answer still has to be read on this side.
  std::thread sender([&client] {
    client.Send("POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The chunk size line is hexadecimal, so 10000 announces the 65536 bytes that 0x10000 creates.
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    for (int i = 0; i < 1024; ++i) client.Send(chunk);  // 64 MiB, far more than is read
    client.Send("0\r\n\r\n");
  });
  const std::string answer = client.ReadAnswer();
  ::shutdown(client.fd(), SHUT_RDWR);
  // The shutdown just before ends a Send that is still blocked on full buffers. Without it, this
  // join could wait forever.
  sender.join();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 Payload Too Large\r\n")) << answer.substr(0, 200);
  // The rest of the body was not read, so the connection cannot serve another request: the
  // leftover bytes would be taken for its head.
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(answer.ends_with("too big\n"));
}

// An upstream that reads a request and never answers, and notes whether the front then closes
// the connection (within 5 s).
class SilentUpstream {
 public:
  SilentUpstream() {
    // The server is created in the constructor's body, and its script captures this to store the
    // verdict. The object must therefore stay where it is while the script can run.
    server_.emplace([this](int fd, int) {
      ReadHead(fd);
      closed_ = testing::PeerClosesWithin(fd, 5s);
    });
  }
  unsigned short port() const { return server_->port(); }
  int connections() const { return server_->connections(); }
  /// Whether the front closed the connection; waits for the verdict.
  bool Closed() {
    // Destroying the server comes before the read, so that the script has stored its verdict.
    // Afterwards the optional is empty and port() and connections() may not be called.
    server_.reset();
    return closed_;
  }

 private:
  // Atomic because the script writes it from another thread. It is declared before server_, so it
  // is created first and destroyed last, and the script does not touch a dead member.
  std::atomic<bool> closed_{false};
  std::optional<ScriptedUpstream> server_;
};

TEST(Forward, PastTheTimeLimitTheClientGets504AndTheUpstreamConnectionCloses) {
  SilentUpstream upstream;
  Upstream to = Upstream::Loopback(upstream.port());
  ForwardingFront front(to, Explaining(), 300ms);
  RawClient client(front.Start());
  // Taken before the request is sent, so the front's 300 ms cannot have begun earlier and the
  // lower bound below holds even on a slow machine. The upper bound of 3 s leaves room for delays,
  // yet stays under the head limit of 10 s.
  const auto started = Clock::now();
  client.Send(kGet);
  const std::string answer = client.ReadAnswer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 504 Gateway Timeout\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("read from driver: i/o timeout")) << answer;
  EXPECT_GE(Clock::now() - started, 300ms);
  EXPECT_LT(Clock::now() - started, 3s);
  EXPECT_TRUE(client.ClosedWithin(1s));
  // The 504 alone would not show this: the front must also let go of the upstream, or a request
  // nobody waits for would keep a connection busy.
  EXPECT_TRUE(upstream.Closed());
}

TEST(Forward, AClientThatGoesWhileTheUpstreamThinksEndsTheUpstreamConnection) {
  SilentUpstream upstream;
  Upstream to = Upstream::Loopback(upstream.port());
  // With a limit of one hour, a timeout cannot be what closes the upstream connection within its 5
  // s. What remains is the client's departure at the end of the block.
  ForwardingFront front(to, Explaining(), 1h);
  {
    // The client must not leave too soon, or the upstream might not have been reached and there
    // would be nothing to close. The loop waits at most 500 times 2 ms, about one second.
    RawClient client(front.Start());
    client.Send(kGet);
    // Sent: the upstream has it once it has accepted the connection.
    for (int i = 0; i < 500 && upstream.connections() == 0; ++i) std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(upstream.Closed());
}

TEST(Forward, AnUpstreamOnAUnixSocketKeepsItsConnection) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/driver.sock";
  ScriptedUpstream upstream(path, [](int fd, int) {
    // Serves requests on one connection until an empty head shows that the other side is done. The
    // request line is sent back as the body, which lets the test see that the target arrived with
    // its query intact.
    while (true) {
      const std::string head = ReadHead(fd);
      if (head.empty()) return;
      // The request names its host as the client did; the answer says what came.
      SendAll(fd, Answer(head.substr(0, head.find("\r\n"))));
    }
  });
  Upstream to = Upstream::Unix(path);
  ForwardingFront front(to, Explaining(), 10s);
  RawClient client(front.Start());
  for (const char* target : {"/a?x=1", "/b"}) {
    client.Send(std::string("GET ") + target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(client.ReadAnswer().ends_with(std::string("GET ") + target + " HTTP/1.1"));
  }
  // Two requests were answered over a single accepted connection, so the second one reused the
  // first one's.
  EXPECT_EQ(upstream.connections(), 1);
}

TEST(Forward, AKeptConnectionIdlePastTheUpstreamsIdleLimitIsNotUsed) {
  ScriptedUpstream upstream([](int fd, int) {
    while (!ReadHead(fd).empty()) SendAll(fd, Answer("ok"));
  });
  Upstream to = Upstream::Loopback(upstream.port());
  // Set before the front exists, so no request runs under the default limit.
  to.idleLimit = 200ms;
  ForwardingFront front(to, Explaining(), 10s);
  RawClient client(front.Start());
  client.Send(kGet);
  EXPECT_TRUE(client.ReadAnswer().ends_with("ok"));
  client.Send(kGet);
  EXPECT_TRUE(client.ReadAnswer().ends_with("ok"));
  EXPECT_EQ(upstream.connections(), 1);
  std::this_thread::sleep_for(300ms);  // past the idle limit: a POST goes out on a new one
  // The method matters: by the resend rule, a POST lost on a stale connection could not be
  // repeated. Leaving an old connection unused avoids that loss.
  client.Send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_TRUE(client.ReadAnswer().ends_with("ok"));
  // The upstream would still answer on the first connection, as its loop has not ended. The second
  // connection is thus due to the idle limit and not to a lost one.
  EXPECT_EQ(upstream.connections(), 2);
}

TEST(Forward, AnUnreachableUpstreamIsA502NamingIt) {
  testing::TempDir dir;
  // Nothing listens at this path and no such file exists in the fresh directory, so connecting
  // fails at once with a predictable reason.
  Upstream to = Upstream::Unix(dir.path() + "/none.sock");
  ForwardingFront front(to, Explaining(), 10s);
  RawClient client(front.Start());
  client.Send(kGet);
  const std::string answer = client.ReadAnswer();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("dial unix " + dir.path() +
                               "/none.sock: connect: no such file or directory"))
      << answer;
}

// With mirrorEnds, an upstream that closes without an answer, or resets in the middle of one,
// ends the client's connection the same way.
TEST(Forward, MirroredEndsReachTheClientAsTheyCame) {
  struct Case {
    const char* name;
    // The script only acts on the connection; the close comes after it returns. The first row uses
    // that to end without sending a byte.
    std::function<void(int)> script;
    std::string sent;  // what the client reads before the end
    bool reset;
  } cases[] = {
      {"closed without an answer", [](int fd) { ReadHead(fd); }, "", false},
      {"reset after the head and a little",
       [](int fd) {
         ReadHead(fd);
         SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart");
         // Gives the front time to read and pass on the partial answer. A reset can discard data
         // that has not been read yet, and the expected text would then be cut short.
         std::this_thread::sleep_for(100ms);
         // Linger switched on with zero seconds makes the later close send a reset instead of an
         // orderly end.
         const linger abort{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
       },
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUpstream upstream([&c](int fd, int) { c.script(fd); });
    ForwardPolicy policy = Explaining();
    // The failure answer from Explaining stays set, yet the first row expects no bytes at all.
    // Mirroring therefore takes precedence over composing a 502.
    policy.mirrorEnds = true;
    Upstream to = Upstream::Loopback(upstream.port());
    ForwardingFront front(to, policy, 10s);
    RawClient client(front.Start());
    client.Send(kGet);
    // Read with plain recv until the end, because the second answer promises 100 bytes and
    // delivers 4, and the way the connection ends is part of what is tested.
    std::string got;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(client.fd(), buffer, sizeof buffer, 0)) > 0) got.append(buffer, n);
    EXPECT_EQ(got, c.sent);
    // recv returns 0 for an orderly end and a negative value for an error. errno has meaning just
    // in the second case, so the sign is checked first.
    EXPECT_EQ(n < 0 && errno == ECONNRESET, c.reset) << n << " " << errno;
  }
}

}  // namespace
}  // namespace nimbo::front
