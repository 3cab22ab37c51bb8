// What a running deployment leaves on disk about its processes, so that an emulator started after
// one that was killed finds and ends whatever could have outlived it, and never a process that
// merely took over an id.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "deployment_runner.h"
#include "util/error.h"

namespace nimbo::emulator {

struct ProcessRecord {
  ModelKey key;
  /// The sandbox's first process (its end ends every process inside), or, without a sandbox, the
  /// driver, which leads a process group of its own.
  pid_t pid = 0;
  bool group = false;            // without a sandbox: the whole process group goes with it
  std::uint64_t startTicks = 0;  // when pid started (ProcessFacts::startTicks)
  std::string boot;              // in which boot of the machine (BootId)
  std::string pidsGroup;         // the sandbox's group of the pids controller, if it has one
};

/// Writes record to path (replacing the file atomically).
Result<> WriteProcessRecord(const std::string& path, const ProcessRecord& record);

/// For each record in folder (files ending in ".record"): when its process still runs, the same
/// process (same boot, same start), it is killed (SIGKILL; its process group too when the record
/// says so); the group of the pids controller it names is removed either way. Then every file of
/// folder is removed (the records, and the sockets they leave). The records whose processes were
/// ended, in no particular order.
std::vector<ProcessRecord> EndLeftoverProcesses(const std::string& folder);

}  // namespace nimbo::emulator
