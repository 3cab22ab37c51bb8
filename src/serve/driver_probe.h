// Whether a driver started beside the serving one answers yet, asked without blocking the serve,
// and a free port for it to answer on.
#pragma once

#include <string>

#include "util/error.h"
#include "util/file_descriptor.h"

namespace nimbo {

/// A port of 127.0.0.1 that no socket holds now, for a driver to listen on. Fails with "cannot
/// find a free port: reason".
Result<unsigned short> FreeLoopbackPort();

/// One "GET /" to a driver on 127.0.0.1:PORT, on a connection of its own, moved on by poll. A
/// driver answers once it has loaded the model; an answer 502, 503 or 504 comes from a driver
/// still waiting for the model's own server behind it, and counts as none.
class AnswerProbe {
 public:
  enum class State {
    kWaiting,   // poll fd() for events() and call Advance() again
    kAnswered,  // the driver answered
    kNoAnswer,  // refused, closed, or not ready: try again later on a new probe
  };

  /// Starts connecting.
  explicit AnswerProbe(unsigned short port);
  AnswerProbe(AnswerProbe&&) = default;
  AnswerProbe& operator=(AnswerProbe&&) = default;

  int fd() const { return socket_.get(); }
  /// What to poll fd() for: POLLOUT until the request is sent, then POLLIN.
  short events() const;
  /// Goes as far as it can without waiting.
  State Advance();

 private:
  enum class Step { kConnecting, kReading, kDone };
  FileDescriptor socket_;
  Step step_ = Step::kDone;
  State result_ = State::kNoAnswer;
  std::string answer_;  // what was read of the answer's status line
};

}  // namespace nimbo
