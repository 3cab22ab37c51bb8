// Processes as the kernel's process table (/proc) shows them, held by process descriptors
// (pidfd), so that a signal never reaches a process that took over the id of one that ended.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/process_descriptor.h"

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

/// pid held by a process descriptor, only when it is (after the descriptor is opened, so no
/// later process can pass) the child of `parent`. Fails otherwise.
Result<ProcessDescriptor> HoldChild(pid_t pid, pid_t parent);
/// pid held by a process descriptor, only when it is the process that started at startTicks.
Result<ProcessDescriptor> HoldStartedAt(pid_t pid, std::uint64_t startTicks);

/// The process of a sandbox that runs its driver: the child of the sandbox's first process
/// (`init`, held) whose id inside is `idInside`. Nothing when there is none (the driver has ended).
std::optional<ProcessDescriptor> HoldChildByInnerId(const ProcessDescriptor& init, pid_t idInside);

}  // namespace nimbo::emulator
