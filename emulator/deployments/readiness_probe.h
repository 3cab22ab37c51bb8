// Whether a driver answers on its port yet, asked without blocking the loop that also carries
// the driver's output.
#pragma once

#include <string>

#include "util/file_descriptor.h"

namespace nimbo::emulator {

/// One "GET /" at a time to a driver on 127.0.0.1, driven by the caller's poll loop: Begin
/// connects, Advance goes on when poll reports the descriptor ready. A driver answers once any
/// HTTP status line other than 503 comes back: the http driver says 503 while the model's own
/// server is not listening yet.
class ReadinessProbe {
 public:
  enum class State {
    kIdle,      // no attempt running (none begun, or the last one found no answer)
    kWaiting,   // an attempt runs: poll fd() for events()
    kAnswered,  // the driver answered
  };

  explicit ReadinessProbe(unsigned short port) : port_(port) {}

  /// Starts an attempt (ending one that runs).
  State Begin();
  /// Goes on with the running attempt after poll reported revents on fd().
  State Advance(short revents);
  /// Gives up the running attempt.
  void Abandon();

  int fd() const { return socket_.get(); }
  short events() const;

 private:
  State Send();
  State Fail();

  unsigned short port_;
  FileDescriptor socket_;
  bool connected_ = false;
  std::string answer_;
};

}  // namespace nimbo::emulator
