// A deployment's driver as a process: started in its sandbox (or, with --no-sandbox, as the
// emulator's own child in a process group of its own), handed its listening socket, limited,
// recorded on disk while it runs, stopped and collected.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "deployment_runner.h"
#include "pids_group.h"
#include "process_table.h"
#include "sandbox_host.h"
#include "util/error.h"
#include "util/file_descriptor.h"
#include "util/process.h"

namespace nimbo::emulator {

/// What a driver is started with.
struct DriverStart {
  ModelKey key;
  std::vector<std::string> command;  // the driver's command line
  /// The variables the driver gets: with a sandbox its whole environment, without one what is
  /// set in (a copy of) the emulator's.
  std::vector<std::pair<std::string, std::string>> environment;
  std::string folder;             // the deployment's folder, where the driver starts
  int socket = -1;                // the listening socket, handed to the driver at descriptor 3
  std::uint64_t memoryBytes = 0;  // each process's address space (RLIMIT_AS); 0: no limit
  unsigned processes = 0;         // processes and threads in the sandbox (RLIMIT_NPROC); 0: none
  std::uint64_t tmpBytes = 0;     // the private /tmp's size
  std::uint64_t shmBytes = 0;     // /dev/shm's size
  const SandboxSettings* sandbox = nullptr;  // none: no sandbox
  std::string recordPath;  // where the process record is kept while the driver runs
  /// The name of the sandbox's group of the pids controller, where the cap needs one
  /// (SandboxSettings::pidsGroups).
  std::string pidsGroupName;
};

class DriverProcess {
 public:
  /// Starts the driver and returns once it runs (in a sandbox: once the sandbox is made, the
  /// limits set and the record written). Fails when it cannot be started; what bwrap said is on
  /// the error stream.
  static Result<DriverProcess> Start(const DriverStart& start);

  DriverProcess() = default;
  DriverProcess(DriverProcess&&) = default;
  DriverProcess& operator=(DriverProcess&&) = default;
  /// Kills and collects what still runs.
  ~DriverProcess();

  /// The driver's standard output and error (and of everything inside the sandbox).
  int output() const { return child_.output(); }
  int errors() const { return child_.errors(); }
  /// Readable once the driver has ended (in a sandbox, with everything inside it).
  int endedFd() const { return child_.endedFd(); }
  bool Ended() const { return child_.Ended(); }
  /// Waits at most `limit` for the driver's end; whether it has ended.
  bool WaitEndedFor(std::chrono::milliseconds limit) const { return child_.WaitEndedFor(limit); }
  /// The polite stop: SIGTERM to the driver (without a sandbox, to its process group).
  void Stop() const;
  /// The end of every process of the deployment: SIGKILL to the sandbox's first process, whose
  /// end ends every process inside (without a sandbox, to the driver's process group).
  void Kill() const;
  /// Ends what is left, collects the driver and removes its record: how the driver ended
  /// ("exit status N", "killed by signal N (NAME)").
  std::string Finish();

 private:
  static Result<DriverProcess> StartAlone(const DriverStart& start, ChildOptions options);
  static Result<DriverProcess> StartInSandbox(const DriverStart& start, ChildOptions options);
  // The limits of start, set on the sandbox's first process while it waits.
  Result<> LimitSandbox(const DriverStart& start);

  ChildProcess child_;  // bwrap, or the driver itself without a sandbox
  // bwrap's reports: kept open until it has ended, for a write to a closed pipe would kill it.
  FileDescriptor reports_;
  ProcessDescriptor init_;  // the sandbox's first process (none without a sandbox)
  PidsGroup pidsGroup_;     // where the cap on processes needs one
  bool sandboxed_ = false;
  std::string recordPath_;
};

}  // namespace nimbo::emulator
