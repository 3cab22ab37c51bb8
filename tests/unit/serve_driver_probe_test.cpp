// Whether a new driver answers: the probe against scripted stand-ins on real sockets, moved on
// by poll as the serve moves it.
#include "serve/driver_probe.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <string>

#include "raw_http.h"

namespace nimbo {
namespace {

using testing::ReadHead;
using testing::ScriptedUpstream;
using testing::SendAll;

AnswerProbe::State ProbeToTheEnd(unsigned short port) {
  AnswerProbe probe(port);
  while (true) {
    const AnswerProbe::State state = probe.Advance();
    if (state != AnswerProbe::State::kWaiting) return state;
    pollfd ready{probe.fd(), probe.events(), 0};
    if (::poll(&ready, 1, 10'000) != 1) return state;
  }
}

TEST(AnswerProbe, AnyAnswerButAGatewaysIsADriverThatAnswers) {
  struct Case {
    std::string answer;  // what the stand-in sends after the request's head; empty: it closes
    AnswerProbe::State expected;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", AnswerProbe::State::kAnswered},
      {"HTTP/1.0 404 Not Found\r\n\r\n", AnswerProbe::State::kAnswered},
      {"HTTP/1.1 405 Method Not Allowed\r\n\r\n", AnswerProbe::State::kAnswered},
      // An http driver whose model is not up yet; a gateway failure behind it.
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n", AnswerProbe::State::kNoAnswer},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", AnswerProbe::State::kNoAnswer},
      {"HTTP/1.1 504 Gateway Timeout\r\n\r\n", AnswerProbe::State::kNoAnswer},
      {"", AnswerProbe::State::kNoAnswer},
      {"SSH-2.0-OpenSSH\r\n", AnswerProbe::State::kNoAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    std::string request;
    {
      ScriptedUpstream driver([&](int fd, int) {
        request = ReadHead(fd);
        SendAll(fd, c.answer);
      });
      EXPECT_EQ(ProbeToTheEnd(driver.port()), c.expected);
    }  // its thread joined: what it read is ours to look at
    EXPECT_TRUE(request.starts_with("GET / HTTP/1.1\r\n")) << request;
  }
}

TEST(AnswerProbe, NothingListeningIsNoAnswer) {
  const Result<unsigned short> port = FreeLoopbackPort();
  ASSERT_TRUE(port) << port.error().message;
  EXPECT_EQ(ProbeToTheEnd(*port), AnswerProbe::State::kNoAnswer);
}

}  // namespace
}  // namespace nimbo
