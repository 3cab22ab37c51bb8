// Child processes started without a shell: the program is found on PATH and every argument is
// passed as it is, so no text of a model file can change what runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "util/error.h"

namespace nimbo {

/// A started child process. Move-only; the owner reaps it: Wait() or, for a child still running
/// when its owner goes, the destructor, which kills it (SIGKILL) and reaps it, so no child
/// outlives its owner or stays a zombie.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  /// Whether the child was started and not yet waited for.
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  /// Sends sig to the child; nothing once it has been waited for (its id may be another
  /// process's by then).
  void Signal(int sig) const;
  /// Waits until the child has ended and reaps it; its wait status (as waitpid gives it), -1 when
  /// there was no child.
  int Wait();
  /// Waits at most `limit` for the child's end; whether it ended (and was reaped).
  bool WaitFor(std::chrono::milliseconds limit);

 private:
  friend Result<ChildProcess> StartProcess(const std::vector<std::string>& argv);
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

/// Starts argv[0], found on PATH, with the arguments argv[1..]: standard input from /dev/null,
/// standard output and error, environment and current directory those of this process, every
/// signal unblocked and SIGINT, SIGTERM and SIGPIPE at their default action. Fails with
/// "exec: \"PROG\": executable file not found in $PATH" (or the system's reason) when it cannot
/// start.
Result<ChildProcess> StartProcess(const std::vector<std::string>& argv);

/// What a process that ran to its end wrote, and how it ended.
struct ProcessOutput {
  int exitStatus = -1;  // the exit status, or -1 when a signal ended it
  std::string out;      // its standard output
  std::string err;      // its standard error
};

/// Runs argv as StartProcess does, with standard output and standard error captured, and waits
/// for its end. Fails only when it cannot start.
Result<ProcessOutput> RunProcess(const std::vector<std::string>& argv);

}  // namespace nimbo
