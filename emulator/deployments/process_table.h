// Processes as the kernel's process table (/proc) shows them, held by process descriptors
// (pidfd), so that a signal never reaches a process that took over the id of one that ended.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/file_descriptor.h"

namespace nimbo::emulator {

/// What /proc/PID/stat and /proc/PID/status say of a process, as this process's PID namespace
/// numbers them.
struct ProcessFacts {
  pid_t parent = 0;
  /// Its id in each PID namespace from ours inwards (NSpid): the last is its id inside the
  /// innermost, where a sandbox's first process is 1.
  std::vector<pid_t> namespaceIds;
  /// When it started, in clock ticks after boot: with the boot's id, it tells a process from a
  /// later one that got the same id.
  std::uint64_t startTicks = 0;
};

/// The facts of pid; nothing when no such process is there (or it is a zombie, whose end is done).
std::optional<ProcessFacts> ReadProcessFacts(pid_t pid);

/// The ids of pid's children (/proc/PID/task/PID/children, else every process's parent).
std::vector<pid_t> ChildrenOf(pid_t pid);

/// This boot of the machine (/proc/sys/kernel/random/boot_id); empty when it cannot be read.
std::string BootId();

/// A process held by a process descriptor: once it is held, the id is its own until it is
/// collected, and signals go to it alone. Move-only.
class HeldProcess {
 public:
  HeldProcess() = default;
  /// pid, held only when it is (after the descriptor is opened, so no later process can pass) the
  /// child of `parent` and, when given, started at startTicks. Fails otherwise.
  static Result<HeldProcess> Hold(pid_t pid, pid_t parent);
  static Result<HeldProcess> HoldStartedAt(pid_t pid, std::uint64_t startTicks);

  explicit operator bool() const { return static_cast<bool>(descriptor_); }
  pid_t pid() const { return pid_; }
  /// Readable once the process has ended.
  int fd() const { return descriptor_.get(); }
  bool Ended() const;
  /// Sends sig; false when the process has ended (or was never held).
  bool Signal(int sig) const;

 private:
  HeldProcess(FileDescriptor descriptor, pid_t pid)
      : descriptor_(std::move(descriptor)), pid_(pid) {}

  FileDescriptor descriptor_;
  pid_t pid_ = 0;
};

/// The process of a sandbox that runs its driver: the child of the sandbox's first process
/// (`init`, held) whose id inside is `idInside`. Nothing when there is none (the driver has ended).
std::optional<HeldProcess> HoldChildByInnerId(const HeldProcess& init, pid_t idInside);

}  // namespace nimbo::emulator
