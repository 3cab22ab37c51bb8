// A process held by a process descriptor (pidfd): once it is held, its id cannot pass to another
// process until it is collected, so a signal sent through the descriptor reaches it alone, and
// the descriptor becomes readable when it ends, for poll to wait on beside other events. The one
// place that opens process descriptors.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "util/error.h"
#include "util/file_descriptor.h"

namespace nimbo {

class ProcessDescriptor {
 public:
  /// Holds no process: it counts as ended, and signals go nowhere.
  ProcessDescriptor() = default;
  /// Holds pid (pidfd_open). Fails with "cannot hold process PID: reason" (no such process, no
  /// descriptor left, a kernel before Linux 5.3).
  static Result<ProcessDescriptor> Open(pid_t pid);

  explicit operator bool() const { return static_cast<bool>(descriptor_); }
  pid_t pid() const { return pid_; }
  /// Readable once the process has ended; -1 when none is held.
  int fd() const { return descriptor_.get(); }
  /// Whether the process has ended (true when none is held).
  bool Ended() const;
  /// Waits at most `limit` for the process's end; whether it has ended.
  bool WaitEndedFor(std::chrono::milliseconds limit) const;
  /// Waits for the process's end, however long it takes.
  void WaitEnded() const;
  /// Sends sig to the process; false when it has ended (or none is held).
  bool Signal(int sig) const;

 private:
  ProcessDescriptor(FileDescriptor descriptor, pid_t pid)
      : descriptor_(std::move(descriptor)), pid_(pid) {}

  FileDescriptor descriptor_;
  pid_t pid_ = 0;
};

}  // namespace nimbo
