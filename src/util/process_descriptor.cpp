#include "util/process_descriptor.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "util/os_error.h"

namespace nimbo {
namespace {

// Waits at most timeoutMillis (-1: for ever) for fd to become readable; whether it did. A
// descriptor poll refuses counts as readable: its process is never to be waited for again.
bool WaitReadable(int fd, int timeoutMillis) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeoutMillis);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;
    if (timeoutMillis > 0) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      timeoutMillis = static_cast<int>(std::max<long long>(left.count(), 0));
    }
  }
}

}  // namespace

Result<ProcessDescriptor> ProcessDescriptor::Open(pid_t pid) {
  // The system call itself: glibc 2.36 declares pidfd_open without C linkage for C++.
  FileDescriptor descriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!descriptor) {
    return Fail("cannot hold process " + std::to_string(pid) + ": " + SystemErrorText(errno));
  }
  return ProcessDescriptor(std::move(descriptor), pid);
}

bool ProcessDescriptor::Ended() const { return !descriptor_ || WaitReadable(fd(), 0); }

bool ProcessDescriptor::WaitEndedFor(std::chrono::milliseconds limit) const {
  if (!descriptor_) return true;
  const auto millis = std::clamp<long long>(limit.count(), 0, 1LL << 30);
  return WaitReadable(fd(), static_cast<int>(millis));
}

void ProcessDescriptor::WaitEnded() const {
  if (descriptor_) WaitReadable(fd(), -1);
}

bool ProcessDescriptor::Signal(int sig) const {
  if (!descriptor_) return false;
  return ::syscall(SYS_pidfd_send_signal, fd(), sig, nullptr, 0) == 0;
}

}  // namespace nimbo
