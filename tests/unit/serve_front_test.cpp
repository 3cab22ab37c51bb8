// The local front on a free port with short limits: what the serve's limits and its ten-second
// stop do, in milliseconds; what it refuses; how it keeps a driver connection. The driver is a
// scripted stand-in that speaks raw HTTP, so that it can do what a well-behaved server never
// does. (Routes and forwarding as users see them are tested through the binary; the forwarding
// core's own rules in front_forward_test.cpp.)
#include "serve/front.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "raw_http.h"
#include "test_support.h"

namespace nimbo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::Answer;
using testing::ReadHead;
using testing::SendAll;
using Client = testing::RawClient;
using ScriptedDriver = testing::ScriptedUpstream;

// Port 0 lets the system pick a free port, which the tests then read from Port(). Both limits are
// 300 ms so that they pass within a test; a test raises the one that would otherwise cut in before
// the behaviour it looks at. The default driver port is for tests that send no request to a
// driver.
FrontSettings Settings(unsigned short driverPort = 1) {
  FrontSettings settings;
  settings.listenAddress = "127.0.0.1";
  settings.listenPort = 0;
  settings.driverHost = "127.0.0.1";
  settings.driverPort = driverPort;
  settings.ioLimit = 300ms;
  settings.headLimit = 300ms;
  settings.threads = 2;
  return settings;
}

// The user, name and tag here are the ones in the path of kModelRequest, so a change to one needs
// the same change in the other. The body "{}" is what the tests look for at the end of the answer.
ModelRoute Route() {
  return ModelRoute{"alice", "m", "latest", PlainAnswer{200, "application/json", "{}", ""}};
}

// A failed Listen is recorded with ADD_FAILURE, because the ASSERT macros need a function that
// returns void. The null it then returns is why each caller asserts the pointer before using it.
std::unique_ptr<LocalFront> StartFront(const FrontSettings& settings) {
  auto front = LocalFront::Listen(settings, Route());
  if (!front) {
    ADD_FAILURE() << front.error().message;
    return nullptr;
  }
  (*front)->Start();
  return std::move(*front);
}

// The front answers this from its ModelRoute, so it succeeds with no driver running and serves as
// a check that the front still works.
const std::string kModelRequest =
    "GET /api/users/alice/models/m/latest HTTP/1.1\r\nHost: x\r\n\r\n";

// --- Time limits --------------------------------------------------------------------------------

TEST(LocalFront, IdleAndStalledConnectionsEndAtTheHeadLimit) {
  FrontSettings settings = Settings();
  settings.ioLimit = 10s;  // the head limit alone ends them
  auto front = StartFront(settings);
  ASSERT_TRUE(front);

  Client idle(front->Port());
  ASSERT_TRUE(idle.connected());
  idle.Send(kModelRequest);
  // The clock starts after the send, so the front's own timer may be a little ahead of it. That is
  // why the lower bound below is 250 ms and not the full 300 ms, while the upper bound of 5 s
  // stays well under the 10 s I/O limit and so tells the two limits apart.
  const auto started = Clock::now();
  std::string answer = idle.ReadToEnd();
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(answer.ends_with("\r\n\r\n{}")) << answer;
  EXPECT_GE(Clock::now() - started, 250ms);
  EXPECT_LT(Clock::now() - started, 5s);

  Client stalled(front->Port());
  stalled.Send("GET /api/users/alice/mod");
  // A request head cut off halfway gets no error answer: the connection just ends, with nothing
  // sent.
  EXPECT_EQ(stalled.ReadToEnd(), "");
  EXPECT_TRUE(front->Shutdown(1s));
}

TEST(LocalFront, ABodySlowerThanTheHeadLimitIsStillForwarded) {
  ScriptedDriver driver([](int fd, int) {
    ReadHead(fd);
    char body[5];
    // One recv may deliver fewer than the five bytes announced, so the loop counts what has come
    // until the buffer is full. If the connection ends or fails first, the handler returns without
    // an answer and the client's check fails.
    for (std::size_t got = 0; got < sizeof body;) {
      const ssize_t n = ::recv(fd, body + got, sizeof body - got, 0);
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
    SendAll(fd, Answer(std::string(body, sizeof body)));
  });
  FrontSettings settings = Settings(driver.port());
  settings.ioLimit = 10s;
  auto front = StartFront(settings);
  ASSERT_TRUE(front);
  Client client(front->Port());
  client.Send("POST /model/a/b/c HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n");
  // The pause is twice the 300 ms head limit. The head is already complete, so that limit must
  // have stopped counting; if it still ran during the body, the connection would be cut before
  // "hello" is sent.
  std::this_thread::sleep_for(600ms);
  client.Send("hello");
  EXPECT_TRUE(client.ReadAnswer().ends_with("\r\n\r\nhello"));
}

TEST(LocalFront, ShutdownWaitsForRunningRequestsUpToTheLimit) {
  testing::FakeServer driver;
  driver.server().Get("/", [](const httplib::Request&, httplib::Response& w) {
    // The handler has to outlast the 200 ms pause and the 200 ms shutdown limit, 400 ms together.
    // At 1500 ms the request is surely still running when Shutdown gives up.
    std::this_thread::sleep_for(1500ms);
    w.set_content("late", "text/plain");
  });
  driver.Start();
  FrontSettings settings = Settings(static_cast<unsigned short>(driver.port()));
  settings.ioLimit = 10s;
  auto front = StartFront(settings);
  ASSERT_TRUE(front);
  // The client reads in a thread of its own because the read blocks while the driver sleeps. It
  // takes the port by value, so it does not touch the front, which is destroyed while the thread
  // still runs.
  std::thread slow([port = front->Port()] {
    Client c(port);
    c.Send("GET /model/a/b/c HTTP/1.1\r\nHost: x\r\n\r\n");
    c.ReadToEnd();
  });
  // Gives the request time to get under way. With nothing running, Shutdown could succeed at once
  // and the expected error would not come.
  std::this_thread::sleep_for(200ms);
  auto stopped = front->Shutdown(200ms);
  EXPECT_EQ(stopped ? "stopped" : stopped.error().message, "context deadline exceeded");
  front.reset();  // cuts the running request
  slow.join();
}

// --- What the front refuses ---------------------------------------------------------------------

TEST(LocalFront, OversizedRequestHeadIsRefusedWith431AndTheFrontServesOn) {
  auto front = StartFront(Settings());
  ASSERT_TRUE(front);
  const std::string big = "X-Big: " + std::string(70 * 1024, 'x') + "\r\n";
  const std::string head = "GET /api/users/alice/models/m/latest HTTP/1.1\r\nHost: x\r\n";
  // At once, and in two pieces (the second read then finds the head too large).
  for (bool twoPieces : {false, true}) {
    Client client(front->Port());
    if (twoPieces) {
      // The first piece has no blank line at its end, so the front must go on reading. The pause
      // then keeps the second piece from arriving together with the first, which would repeat the
      // other case.
      client.Send(head + big.substr(0, 20000));
      std::this_thread::sleep_for(100ms);
      client.Send(big.substr(20000) + "\r\n");
    } else {
      client.Send(head + big + "\r\n");
    }
    const std::string answer = client.ReadToEnd();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n431 Request Header Fields Too Large\n")) << answer;
  }
  // A new connection with an ordinary request shows that the refusals ended their own connections
  // and left the front working.
  Client after(front->Port());
  after.Send(kModelRequest);
  EXPECT_TRUE(after.ReadAnswer().starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(front->Shutdown(1s));
}

TEST(LocalFront, OversizedDriverAnswerHeadIsA502AndTheFrontServesOn) {
  ScriptedDriver driver([](int fd, int number) {
    ReadHead(fd);
    // Connections are numbered from 0, so the first gets a head of more than 70 KiB and the next a
    // normal answer. The handler answers once per connection, so "fine" also shows that the front
    // opened a new one after the bad answer.
    if (number == 0) {
      SendAll(fd, "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70 * 1024, 'x') +
                      "\r\nContent-Length: 2\r\n\r\nok");
    } else {
      SendAll(fd, Answer("fine"));
    }
  });
  auto front = StartFront(Settings(driver.port()));
  ASSERT_TRUE(front);
  Client first(front->Port());
  first.Send("GET /model/a/b/c HTTP/1.1\r\nHost: x\r\n\r\n");
  // The client gets the front's 502, not the 200 with which the driver's oversized head began.
  EXPECT_TRUE(first.ReadAnswer().starts_with("HTTP/1.1 502 Bad Gateway\r\n"));
  Client second(front->Port());
  second.Send("GET /model/a/b/c HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(second.ReadAnswer().ends_with("\r\n\r\nfine"));
  EXPECT_TRUE(front->Shutdown(1s));
}

TEST(LocalFront, TransferEncodingOtherThanChunkedIsRefusedAndNothingReachesTheDriver) {
  ScriptedDriver driver([](int fd, int) {
    ReadHead(fd);
    SendAll(fd, Answer("reached"));
  });
  auto front = StartFront(Settings(driver.port()));
  ASSERT_TRUE(front);
  // Each value is something other than a single "chunked": another coding alone, a list, a
  // repetition, or nothing after the colon.
  for (const char* coding : {"identity", "chunked, identity", "gzip", "chunked, chunked", ""}) {
    Client client(front->Port());
    // Read as a request without a body, the "body" would be a second request to the driver.
    client.Send(std::string("POST /model/a/b/c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ") +
                coding + "\r\n\r\nGET /model/a/b/c HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string answer = client.ReadToEnd();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << coding << ": " << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("reached"), std::string::npos) << coding;
  }
  // Checked after the loop, so it covers all the codings: the front refuses before it even opens a
  // connection to the driver.
  EXPECT_EQ(driver.connections(), 0);
}

// --- The connection cap -------------------------------------------------------------------------

TEST(LocalFront, AtTheCapTheLongestIdleConnectionMakesRoom) {
  FrontSettings settings = Settings();
  // With both limits at 10 s no timer closes an idle connection during the test, so a close seen
  // here comes from the cap.
  settings.headLimit = settings.ioLimit = 10s;
  settings.maxConnections = 2;
  auto front = StartFront(settings);
  ASSERT_TRUE(front);
  Client oldest(front->Port());
  // The pauses give the connections clearly different idle times; without them, which one is the
  // longest idle would be left to chance.
  std::this_thread::sleep_for(50ms);
  Client younger(front->Port());
  std::this_thread::sleep_for(50ms);
  Client fresh(front->Port());
  fresh.Send(kModelRequest);
  EXPECT_TRUE(fresh.ReadAnswer().starts_with("HTTP/1.1 200 OK"));
  EXPECT_TRUE(oldest.ClosedWithin(1s));
  // One place was needed, so one connection gives way and the younger one stays open.
  EXPECT_FALSE(younger.ClosedWithin(100ms));
  EXPECT_TRUE(front->Shutdown(1s));
}

TEST(LocalFront, AtTheCapWithNoIdleConnectionNewOnesWait) {
  FrontSettings settings = Settings();
  // About 50 ms of this limit is used up before the clock starts, which leaves some 350 ms for the
  // waiting client. The 250 ms bound below allows for slack in the timers.
  settings.headLimit = 400ms;
  settings.maxConnections = 1;
  auto front = StartFront(settings);
  ASSERT_TRUE(front);
  Client busy(front->Port());
  busy.Send("GET /api/users/alice/mod");  // a head under way: not idle
  // The front must have read the partial head before the next client comes. Until then this
  // connection counts as idle and could be closed to make room.
  std::this_thread::sleep_for(50ms);
  const auto started = Clock::now();
  Client waiting(front->Port());  // taken by the system's listen queue, not yet by the front
  waiting.Send(kModelRequest);
  EXPECT_TRUE(waiting.ReadAnswer().starts_with("HTTP/1.1 200 OK"));
  // Served once the busy connection ran out of its head limit.
  EXPECT_GE(Clock::now() - started, 250ms);
  EXPECT_EQ(busy.ReadToEnd(), "");
}

// --- The kept driver connection -----------------------------------------------------------------

TEST(LocalFront, AKeptDriverConnectionClosedMeanwhileIsRetriedOnlyForARequestWithoutABody) {
  struct Case {
    const char* name;
    std::string second;  // the second request on the client's connection
    const char* answer;  // how the front answers it
    // Two connections mean that the request was sent again over a new one; one means that the
    // front gave up after the first.
    int driverConnections;
  };
  const Case cases[] = {
      {"GET", "GET /model/a/b/c HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", 2},
      {"POST", "POST /model/a/b/c HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody",
       "HTTP/1.1 502 Bad Gateway", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The driver keeps its first connection after the first answer, then closes it when the
    // next request arrives, as a server whose idle limit passes at that moment does.
    ScriptedDriver driver([](int fd, int number) {
      ReadHead(fd);
      SendAll(fd, Answer(number == 0 ? "first" : "again"));
      // On the first connection the handler reads the second request's head and returns, which
      // closes the connection without an answer. The front has sent the request by then, so it
      // cannot know whether the driver acted on it. A later connection ends after its one answer.
      if (number == 0) ReadHead(fd);
    });
    FrontSettings settings = Settings(driver.port());
    settings.ioLimit = 5s;
    auto front = StartFront(settings);
    ASSERT_TRUE(front);
    Client client(front->Port());
    client.Send("GET /model/a/b/c HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(client.ReadAnswer().ends_with("first"));
    // It goes over the same client connection, right after the first answer, while the front still
    // holds the driver connection that answer came on.
    client.Send(c.second);
    const std::string answer = client.ReadAnswer();
    EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
    EXPECT_EQ(driver.connections(), c.driverConnections);
  }
}

TEST(LocalFront, AKeptDriverConnectionClosedBeforeARequestWithABodyIsReplaced) {
  ScriptedDriver driver([](int fd, int number) {
    const std::string head = ReadHead(fd);
    // The second connection carries the POST, whose four body bytes are read before the answer.
    // Closing a socket with unread data can reset the connection and lose the answer on its way.
    if (number == 1) {
      char body[4];
      for (std::size_t got = 0; got < sizeof body;) {
        const ssize_t n = ::recv(fd, body + got, sizeof body - got, 0);
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
      }
    }
    SendAll(fd, Answer(number == 0 ? "first" : "second"));
    // Closed at once, without a word: the front finds out before it sends the next request.
  });
  FrontSettings settings = Settings(driver.port());
  settings.ioLimit = 5s;
  auto front = StartFront(settings);
  ASSERT_TRUE(front);
  Client client(front->Port());
  client.Send("GET /model/a/b/c HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(client.ReadAnswer().ends_with("first"));
  // Lets the driver's close reach the front before the POST is sent. Otherwise the request could
  // go out on the dying connection and end in a 502, as in the test above.
  std::this_thread::sleep_for(50ms);
  client.Send("POST /model/a/b/c HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody");
  EXPECT_TRUE(client.ReadAnswer().ends_with("second"));
  EXPECT_EQ(driver.connections(), 2);
}

// --- Switching drivers --------------------------------------------------------------------------

TEST(LocalFront, ASwitchSendsNewRequestsToTheNewDriverWhileRunningOnesFinishOnTheOld) {
  // The first promise tells the test that the old driver holds the request; the second tells the
  // old driver to answer. Together they fix the order of the steps without sleeps.
  std::promise<void> oldHasTheRequest, answerNow;
  std::shared_future<void> answer = answerNow.get_future().share();
  ScriptedDriver oldDriver([&](int fd, int number) {
    // A promise can be set once, and a second set_value throws. So a further connection, or one
    // that closes without a request, leaves before reaching it.
    if (number != 0 || ReadHead(fd).empty()) return;
    oldHasTheRequest.set_value();
    answer.wait();
    SendAll(fd, Answer("old"));
  });
  ScriptedDriver newDriver([](int fd, int) {
    if (ReadHead(fd).empty()) return;
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nnew");
  });
  FrontSettings settings = Settings(oldDriver.port());
  settings.ioLimit = 30s;
  settings.headLimit = 30s;
  auto front = StartFront(settings);
  ASSERT_TRUE(front);
  const std::string prediction = "GET /model/a/b/c HTTP/1.1\r\nHost: x\r\n\r\n";
  Client running(front->Port());
  running.Send(prediction);
  // The switch must come after the old driver has the request. Earlier, the request might still be
  // sent to the new driver, and there would be nothing left running on the old one.
  oldHasTheRequest.get_future().wait();

  ModelRoute next = Route();
  // A body different from the one in Route() shows which of the two records the front answers from
  // after the switch.
  next.answer.body = R"({"v":2})";
  const DriverInUse previous = front->SwitchDriver(newDriver.port(), next);
  EXPECT_FALSE(previous.Released());
  Client fresh(front->Port());
  fresh.Send(prediction);
  EXPECT_TRUE(fresh.ReadAnswer().ends_with("\r\n\r\nnew"));
  fresh.Send(kModelRequest);
  EXPECT_TRUE(fresh.ReadAnswer().ends_with("\r\n\r\n{\"v\":2}"));
  // Traffic on the new driver does not release the old one; its own running request still holds
  // it.
  EXPECT_FALSE(previous.Released());

  answerNow.set_value();
  EXPECT_TRUE(running.ReadAnswer().ends_with("\r\n\r\nold"));
  // The old driver's last request has let go of it: the front says so.
  pollfd released{front->ReleasedFd(), POLLIN, 0};
  // The client may have the whole answer before the front has let go of the old driver, so asking
  // Released() at once would be a race. Waiting for the descriptor to become readable removes it.
  ASSERT_EQ(::poll(&released, 1, 10'000), 1);
  EXPECT_TRUE(previous.Released());
  // The same client connection's next request goes to the new driver.
  running.Send(prediction);
  EXPECT_TRUE(running.ReadAnswer().ends_with("\r\n\r\nnew"));
  EXPECT_EQ(oldDriver.connections(), 1);
}

TEST(LocalFront, ADriverNoRequestUsesIsReleasedAtTheSwitch) {
  auto front = StartFront(Settings());
  ASSERT_TRUE(front);
  // No request has been sent, so nothing holds the driver on port 1 and it counts as released when
  // the call returns. The descriptor is signalled in this case too, so a caller that waits on it
  // is not left hanging.
  EXPECT_TRUE(front->SwitchDriver(2, Route()).Released());
  pollfd released{front->ReleasedFd(), POLLIN, 0};
  EXPECT_EQ(::poll(&released, 1, 10'000), 1);
}

// --- Ports --------------------------------------------------------------------------------------

TEST(LocalFront, TakenPortIsRefused) {
  // Listen alone takes the port: the first front is not started, and the second is still refused.
  auto first = LocalFront::Listen(Settings(), Route());
  ASSERT_TRUE(first);
  FrontSettings again = Settings();
  again.listenPort = (*first)->Port();
  auto second = LocalFront::Listen(again, Route());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "listen tcp 127.0.0.1:" + std::to_string(again.listenPort) +
                                        ": bind: address already in use");
}

TEST(LocalFront, DriverPortTakenByAnotherProgramAndWhetherTheDriverListens) {
  const unsigned short free = static_cast<unsigned short>(testing::UnusedPort());
  EXPECT_TRUE(CheckDriverPortFree(Settings(free)));
  EXPECT_FALSE(DriverListens(Settings(free)));

  ScriptedDriver other([](int fd, int) { ReadHead(fd); });
  auto taken = CheckDriverPortFree(Settings(other.port()));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "Cannot start the driver: port " + std::to_string(other.port()) +
                                       " is already in use by another program (127.0.0.1:" +
                                       std::to_string(other.port()) + ")");
  EXPECT_TRUE(DriverListens(Settings(other.port())));
}

}  // namespace
}  // namespace nimbo
