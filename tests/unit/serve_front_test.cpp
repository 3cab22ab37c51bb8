// The local front on a free port with short limits: what the serve's one-hour limits and its
// ten-second stop do, in milliseconds. (Routes and forwarding are tested through the binary.)
#include "serve/front.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "test_support.h"

namespace nimbo {
namespace {

using namespace std::chrono_literals;

// A blocking client socket on 127.0.0.1:port, closed with its owner.
class Client {
 public:
  explicit Client(unsigned short port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval limit{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(const std::string& data) {
    ASSERT_EQ(::send(fd_, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  }
  // Everything until the front closes the connection (or 5 s pass).
  std::string ReadToEnd() {
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0) all.append(buffer, n);
    return all;
  }

 private:
  int fd_;
  bool connected_ = false;
};

FrontSettings Settings(unsigned short driverPort = 1) {
  FrontSettings settings;
  settings.listenAddress = "127.0.0.1";
  settings.listenPort = 0;
  settings.driverHost = "127.0.0.1";
  settings.driverPort = driverPort;
  settings.ioLimit = 300ms;
  settings.threads = 2;
  return settings;
}

ModelRoute Route() {
  return ModelRoute{"alice", "m", "latest", PlainAnswer{200, "application/json", "{}", ""}};
}

TEST(LocalFront, IdleAndStalledConnectionsEndAtTheLimit) {
  auto front = LocalFront::Listen(Settings(), Route());
  ASSERT_TRUE(front) << front.error().message;
  (*front)->Start();

  Client idle((*front)->Port());
  ASSERT_TRUE(idle.connected());
  idle.Send("GET /api/users/alice/models/m/latest HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto started = std::chrono::steady_clock::now();
  std::string answer = idle.ReadToEnd();
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(answer.ends_with("\r\n\r\n{}")) << answer;
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);

  Client stalled((*front)->Port());
  stalled.Send("GET /api/users/alice/mod");
  EXPECT_EQ(stalled.ReadToEnd(), "");
  EXPECT_TRUE((*front)->Shutdown(1s));
}

TEST(LocalFront, ShutdownWaitsForRunningRequestsUpToTheLimit) {
  testing::FakeServer driver;
  driver.server().Get("/", [](const httplib::Request&, httplib::Response& w) {
    std::this_thread::sleep_for(1500ms);
    w.set_content("late", "text/plain");
  });
  driver.Start();
  FrontSettings settings = Settings(static_cast<unsigned short>(driver.port()));
  settings.ioLimit = 10s;
  auto front = LocalFront::Listen(settings, Route());
  ASSERT_TRUE(front);
  (*front)->Start();
  std::thread slow([port = (*front)->Port()] {
    Client c(port);
    c.Send("GET /model/a/b/c HTTP/1.1\r\nHost: x\r\n\r\n");
    c.ReadToEnd();
  });
  std::this_thread::sleep_for(200ms);
  auto stopped = (*front)->Shutdown(200ms);
  EXPECT_EQ(stopped ? "stopped" : stopped.error().message, "context deadline exceeded");
  front->reset();  // cuts the running request
  slow.join();
}

TEST(LocalFront, TakenPortIsRefused) {
  auto first = LocalFront::Listen(Settings(), Route());
  ASSERT_TRUE(first);
  FrontSettings again = Settings();
  again.listenPort = (*first)->Port();
  auto second = LocalFront::Listen(again, Route());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "listen tcp 127.0.0.1:" + std::to_string(again.listenPort) +
                                        ": bind: address already in use");
}

}  // namespace
}  // namespace nimbo
