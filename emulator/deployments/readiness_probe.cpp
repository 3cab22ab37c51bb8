#include "readiness_probe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace nimbo::emulator {
namespace {

// Enough for any status line; a peer that sends more without a line break is no HTTP server.
constexpr std::size_t kLongestStatusLine = 512;

// The status code of an HTTP status line ("HTTP/1.1 200 OK"), or 0 when it is not one.
int StatusCode(std::string_view line) {
  if (!line.starts_with("HTTP/") || line.size() < 12) return 0;
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || space + 4 > line.size()) return 0;
  int code = 0;
  for (char c : line.substr(space + 1, 3)) {
    if (c < '0' || c > '9') return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

}  // namespace

ReadinessProbe::State ReadinessProbe::Begin() {
  Abandon();
  sockaddr_un address{};
  if (socketPath_.size() >= sizeof address.sun_path) return State::kIdle;
  socket_.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket_) return State::kIdle;
  address.sun_family = AF_UNIX;
  socketPath_.copy(address.sun_path, socketPath_.size());
  if (::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    connected_ = true;
    return Send();
  }
  if (errno == EINPROGRESS) return State::kWaiting;
  return Fail();
}

short ReadinessProbe::events() const { return connected_ ? POLLIN : POLLOUT; }

ReadinessProbe::State ReadinessProbe::Advance(short revents) {
  if (!socket_) return State::kIdle;
  if (!connected_) {
    int err = 0;
    socklen_t size = sizeof err;
    if (::getsockopt(socket_.get(), SOL_SOCKET, SO_ERROR, &err, &size) != 0 || err != 0 ||
        (revents & (POLLERR | POLLHUP)) != 0) {
      return Fail();
    }
    connected_ = true;
    return Send();
  }
  char buffer[kLongestStatusLine];
  const ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return State::kWaiting;
  if (n <= 0) return Fail();
  answer_.append(buffer, static_cast<std::size_t>(n));
  const std::size_t end = answer_.find("\r\n");
  if (end == std::string::npos) {
    return answer_.size() < kLongestStatusLine ? State::kWaiting : Fail();
  }
  const int code = StatusCode(std::string_view(answer_).substr(0, end));
  if (code == 0 || code == 503) return Fail();
  // The connection stays open, unread: a driver that writes the rest of its answer after the
  // status line must not find it closed under it (a Unix socket refuses the write at once).
  return State::kAnswered;
}

void ReadinessProbe::Abandon() {
  socket_.Reset();
  connected_ = false;
  answer_.clear();
}

ReadinessProbe::State ReadinessProbe::Send() {
  const std::string request = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  const ssize_t n = ::send(socket_.get(), request.data(), request.size(), MSG_NOSIGNAL);
  // A fresh connection's send buffer takes a request this small whole.
  if (n != static_cast<ssize_t>(request.size())) return Fail();
  return State::kWaiting;
}

ReadinessProbe::State ReadinessProbe::Fail() {
  Abandon();
  return State::kIdle;
}

bool AnswerCheck::Tick(Clock::time_point now) {
  if (now < next_ || state_ == ReadinessProbe::State::kAnswered) {
    return state_ == ReadinessProbe::State::kAnswered;
  }
  if (state_ == ReadinessProbe::State::kWaiting) {  // ran out of time
    probe_.Abandon();
    state_ = ReadinessProbe::State::kIdle;
    next_ = now + interval_;
    return false;
  }
  return Settle(probe_.Begin(), now);
}

pollfd AnswerCheck::PollEntry() const {
  if (state_ != ReadinessProbe::State::kWaiting) return {-1, 0, 0};
  return {probe_.fd(), probe_.events(), 0};
}

bool AnswerCheck::Advance(short revents, Clock::time_point now) {
  if (state_ != ReadinessProbe::State::kWaiting) return state_ == ReadinessProbe::State::kAnswered;
  const ReadinessProbe::State state = probe_.Advance(revents);
  if (state == ReadinessProbe::State::kWaiting) return false;
  return Settle(state, now);
}

AnswerCheck::Clock::time_point AnswerCheck::Next() const {
  return state_ == ReadinessProbe::State::kAnswered ? Clock::time_point::max() : next_;
}

void AnswerCheck::Stop() {
  probe_.Abandon();
  state_ = ReadinessProbe::State::kIdle;
  next_ = Clock::time_point::max();
}

// Takes the state an attempt reached: a new attempt waits its limit, a failed one the interval.
bool AnswerCheck::Settle(ReadinessProbe::State state, Clock::time_point now) {
  state_ = state;
  if (state == ReadinessProbe::State::kWaiting) next_ = now + attemptLimit_;
  if (state == ReadinessProbe::State::kIdle) next_ = now + interval_;
  return state == ReadinessProbe::State::kAnswered;
}

}  // namespace nimbo::emulator
