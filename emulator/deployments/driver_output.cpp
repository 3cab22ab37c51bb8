/*
 * Turns the driver's two output streams into lines for the sink. Watch offers the open
 * descriptors, the caller polls them, and Read passes the ready ones to ReadOne, which feeds that
 * stream's OutputLines. An entry of -1 in fds_ marks a finished stream, and Drain runs the same
 * cycle by itself.
 */
#include "driver_output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace nimbo::emulator {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

int PollTimeout(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return 0;
  // Rounded up: 0.3 ms left gives 1, where rounding down would give 0 and make a polling loop spin
  // until the deadline.
  const auto left = std::chrono::ceil<milliseconds>(until - now).count();
  return static_cast<int>(std::min<long long>(left, 60'000));
}

DriverOutput::DriverOutput(const DriverProcess& driver, const OutputLines::Sink& sink)
    : fds_{driver.output(), driver.errors()}, lines_{OutputLines(sink), OutputLines(sink)} {}

bool DriverOutput::Open() const { return fds_[0] >= 0 || fds_[1] >= 0; }

void DriverOutput::Watch(std::vector<pollfd>& fds) const {
  for (int fd : fds_) {
    if (fd >= 0) fds.push_back({fd, POLLIN, 0});
  }
}

void DriverOutput::Read(const std::vector<pollfd>& fds) {
  for (const pollfd& p : fds) {
    for (int i = 0; i < 2; ++i) {
      // fds may also hold the caller's other descriptors. Any event leads to a read, since a
      // hang-up can come without POLLIN.
      if (p.fd == fds_[i] && fds_[i] >= 0 && p.revents != 0) ReadOne(i);
    }
  }
}

void DriverOutput::Drain(milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Open()) {
    std::vector<pollfd> fds;
    Watch(fds);
    const int ready =
        ::poll(fds.data(), static_cast<nfds_t>(fds.size()), PollTimeout(Clock::now(), until));
    if (ready == 0) break;
    if (ready < 0 && errno != EINTR) break;
    // After EINTR the revents are still 0, so nothing is read and the loop polls again with the
    // time left.
    Read(fds);
  }
  for (int i = 0; i < 2; ++i) lines_[i].Finish();
}

void DriverOutput::ReadOne(int i) {
  char buffer[65536];
  const ssize_t n = ::read(fds_[i], buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    fds_[i] = -1;  // the descriptor stays open in the DriverProcess until it is collected
    lines_[i].Finish();
    return;
  }
  lines_[i].Add(std::string_view(buffer, static_cast<std::size_t>(n)));
}

}  // namespace nimbo::emulator
