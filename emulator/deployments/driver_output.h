// The driver's standard output and error, each cut into lines for the deployment's log as they
// arrive: the deployment polls them beside its other events.
#pragma once

#include <poll.h>

#include <chrono>
#include <vector>

#include "driver_process.h"
#include "output_lines.h"

namespace nimbo::emulator {

/// The milliseconds poll may wait from now to until (0 when it has passed; at most a minute).
int PollTimeout(std::chrono::steady_clock::time_point now,
                std::chrono::steady_clock::time_point until);

class DriverOutput {
 public:
  DriverOutput(const DriverProcess& driver, const OutputLines::Sink& sink);

  /// Whether a stream is still open.
  bool Open() const;
  /// Adds the streams still open to fds.
  void Watch(std::vector<pollfd>& fds) const;
  /// Reads the streams poll found ready in fds.
  void Read(const std::vector<pollfd>& fds);
  /// Takes what is still to come, for at most limit, and ends the last lines.
  void Drain(std::chrono::milliseconds limit);

 private:
  void ReadOne(int i);

  int fds_[2];
  OutputLines lines_[2];
};

}  // namespace nimbo::emulator
