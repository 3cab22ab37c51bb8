// Whether a driver answers on its socket yet, asked without blocking the loop that also carries
// the driver's output.
#pragma once

#include <poll.h>

#include <chrono>
#include <string>
#include <utility>

#include "util/file_descriptor.h"

namespace nimbo::emulator {

/// One "GET /" at a time to a driver on its Unix socket, driven by the caller's poll loop: Begin
/// connects, Advance goes on when poll reports the descriptor ready. A driver answers once any
/// HTTP status line other than 503 comes back: the http driver says 503 while the model's own
/// server is not listening yet. (The socket listens from before the driver starts, so a
/// connection is taken at once and waits for the driver to serve it.)
class ReadinessProbe {
 public:
  enum class State {
    kIdle,      // no attempt running (none begun, or the last one found no answer)
    kWaiting,   // an attempt runs: poll fd() for events()
    kAnswered,  // the driver answered
  };

  /// socketPath: where the driver's socket is (it fits a Unix socket address).
  explicit ReadinessProbe(std::string socketPath) : socketPath_(std::move(socketPath)) {}

  /// Starts an attempt (ending one that runs).
  State Begin();
  /// Goes on with the running attempt after poll reported revents on fd(). Answered, the
  /// connection stays open until the next Begin or Abandon.
  State Advance(short revents);
  /// Gives up the running attempt.
  void Abandon();

  int fd() const { return socket_.get(); }
  short events() const;

 private:
  State Send();
  State Fail();

  std::string socketPath_;
  FileDescriptor socket_;
  bool connected_ = false;
  std::string answer_;
};

/// A ReadinessProbe asked again and again until the driver answers: an attempt every interval,
/// each given at most attemptLimit, driven by the caller's poll loop like the probe.
class AnswerCheck {
 public:
  using Clock = std::chrono::steady_clock;

  AnswerCheck(std::string socketPath, std::chrono::milliseconds interval,
              std::chrono::milliseconds attemptLimit)
      : probe_(std::move(socketPath)), interval_(interval), attemptLimit_(attemptLimit) {}

  /// Begins an attempt whose time has come, or gives up one that ran too long. True once the
  /// driver answered.
  bool Tick(Clock::time_point now);
  /// What to poll for while an attempt waits; fd -1 otherwise (poll skips it).
  pollfd PollEntry() const;
  /// Goes on after poll reported revents on PollEntry's descriptor. True once the driver
  /// answered.
  bool Advance(short revents, Clock::time_point now);
  /// When Tick has something to do next.
  Clock::time_point Next() const;
  /// Gives up the attempt that runs, for good.
  void Stop();

 private:
  bool Settle(ReadinessProbe::State state, Clock::time_point now);

  ReadinessProbe probe_;
  std::chrono::milliseconds interval_, attemptLimit_;
  ReadinessProbe::State state_ = ReadinessProbe::State::kIdle;
  Clock::time_point next_ = Clock::time_point::min();  // the next attempt, or the running one's end
};

}  // namespace nimbo::emulator
