/*
 * Finds a free loopback port and asks, step by step, whether a program on such a port answers
 * HTTP. The constructor begins a non-blocking connect, and each later Advance() call carries the
 * exchange as far as the socket allows: connection result, request, then the start of the status
 * line. The verdict is kept once reached, so further calls repeat it without touching the socket.
 */
#include "serve/driver_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <string_view>

#include "util/os_error.h"

namespace nimbo {
namespace {

sockaddr_in LoopbackAddress(unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

constexpr std::string_view kProbeRequest =
    "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

}  // namespace

Result<unsigned short> FreeLoopbackPort() {
  const FileDescriptor probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Port 0 lets the kernel choose; getsockname then writes the chosen port back into the same
  // structure.
  sockaddr_in address = LoopbackAddress(0);
  socklen_t size = sizeof address;
  if (!probe || ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return Fail("cannot find a free port: " + SystemErrorText(errno));
  }
  return ntohs(address.sin_port);
}

AnswerProbe::AnswerProbe(unsigned short port)
    : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
  // Leaving here keeps step_ at kDone and result_ at kNoAnswer, so the first Advance() reports no
  // answer.
  if (!socket_) return;
  const sockaddr_in address = LoopbackAddress(port);
  if (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
      errno == EINPROGRESS) {
    step_ = Step::kConnecting;
  } else {
    socket_.Reset();  // refused at once: Advance() says so
  }
}

short AnswerProbe::events() const { return step_ == Step::kConnecting ? POLLOUT : POLLIN; }

AnswerProbe::State AnswerProbe::Advance() {
  const auto finish = [this](State result) {
    step_ = Step::kDone;
    result_ = result;
    socket_.Reset();
    return result;
  };
  if (step_ == Step::kConnecting) {
    pollfd ready{socket_.get(), POLLOUT, 0};
    // A zero timeout makes this a mere check. A failed connect also ends the wait, so SO_ERROR
    // below tells success from failure.
    if (::poll(&ready, 1, 0) == 0) return State::kWaiting;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      return finish(State::kNoAnswer);
    }
    // A few dozen bytes to a fresh connection's empty send buffer go out whole at once.
    if (::send(socket_.get(), kProbeRequest.data(), kProbeRequest.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(kProbeRequest.size())) {
      return finish(State::kNoAnswer);
    }
    step_ = Step::kReading;
  }
  // Tested separately, not as an else, so a call that has just sent the request goes straight on
  // to read.
  if (step_ == Step::kReading) {
    std::array<char, 256> piece;
    while (true) {
      const ssize_t n = ::recv(socket_.get(), piece.data(), piece.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return State::kWaiting;
      }
      if (n <= 0) return finish(State::kNoAnswer);
      // Kept across calls, since the status line may arrive in pieces.
      answer_.append(piece.data(), static_cast<std::size_t>(n));
      // "HTTP/1.1 200 OK": the status is all it takes.
      if (answer_.size() >= 12 || answer_.find('\n') != std::string::npos) break;
    }
    // A newline can end the loop early, so the length is checked before the cut: in "HTTP/1.1
    // 503", characters 9 to 11 are "503".
    if (!answer_.starts_with("HTTP/1.") || answer_.size() < 12) return finish(State::kNoAnswer);
    const std::string_view status = std::string_view(answer_).substr(9, 3);
    const bool waitingForTheModel = status == "502" || status == "503" || status == "504";
    return finish(waitingForTheModel ? State::kNoAnswer : State::kAnswered);
  }
  return result_;
}

}  // namespace nimbo
