// exec's command, run by a process of its own that keeps every process the command starts in
// hand: the keeper. It is forked from exec at the start, while exec still has one thread, and
// is the subreaper of what it starts (PR_SET_CHILD_SUBREAPER): a process of the command whose
// parent ends becomes the keeper's child, not init's, also when it left the command's process
// group or session (setsid, a double fork), so all of them are found below the keeper.
//
// The keeper starts the command when exec says (the emulator then answers), passes on the stop
// signals exec receives, and once the command has ended, ends what it left running: SIGTERM,
// then SIGKILL after a grace period. A command that outlives the grace period after a stop
// signal gets SIGKILL with everything it started. Only then does exec learn the command's
// status. Should exec die (SIGKILL included), the keeper reads the end of its line from exec: it
// kills every process of the command at once and removes exec's temporary state.
//
// What it cannot reach: a process that another service starts on the command's behalf
// (a container of a daemon, a user's systemd unit), and a process below another subreaper.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/file_descriptor.h"

namespace nimbo::emulator {

/// How long exec's command has after a stop signal, and what it left running after its end,
/// before SIGKILL.
inline constexpr std::chrono::seconds kCommandStopGrace{10};

/// Why exec's command cannot be started, and the status exec then exits with, as a shell has
/// them.
struct UnrunnableCommand {
  int exitStatus;       // 127: not found; 126: found, but it cannot be run
  std::string message;  // "exec: \"./run.sh\": no such file or directory"
};

/// Why command cannot be started, before anything is: a name without "/" that is no executable
/// file on PATH ("exec: \"PROG\": executable file not found in $PATH"), a path that does not
/// exist (127), a directory or a file that may not be executed (126). Nothing when it can be.
std::optional<UnrunnableCommand> CheckCommandRuns(const std::vector<std::string>& command);

class CommandKeeper {
 public:
  /// Forks the keeper of command. Call it while this process has one thread: the keeper goes on
  /// in the copy of this process, and never returns from here. Fails when it cannot be forked.
  static Result<CommandKeeper> Fork(const std::vector<std::string>& command,
                                    std::chrono::milliseconds grace);
  CommandKeeper(CommandKeeper&& other) noexcept;
  CommandKeeper& operator=(CommandKeeper&&) = delete;
  CommandKeeper(const CommandKeeper&) = delete;
  /// Ends the line to the keeper (which then kills whatever of the command is still running) and
  /// collects it.
  ~CommandKeeper();

  /// Starts the command with environment, its standard streams ours, and waits until it runs.
  /// temporaryState (when not empty) is the state directory the keeper removes should exec die.
  /// Fails with the reason the command cannot start (see CheckCommandRuns), and failureStatus
  /// then holds the status exec exits with.
  Result<> Start(const std::vector<std::string>& environment,
                 const std::filesystem::path& temporaryState, int& failureStatus);
  /// Passes a stop signal on to the command; the grace period starts with the first.
  void PassSignal(int sig);
  /// Becomes readable when the command has ended and every process it started with it.
  int endedFd() const { return report_.get(); }
  /// The command's wait status (as waitpid reports it), once endedFd is readable (it waits
  /// until then). Fails when the keeper ended without saying.
  Result<int> CommandStatus();

 private:
  CommandKeeper(pid_t pid, FileDescriptor control, FileDescriptor report)
      : pid_(pid), control_(std::move(control)), report_(std::move(report)) {}

  pid_t pid_ = -1;
  FileDescriptor control_;  // exec -> keeper; its end is how the keeper learns that exec died
  FileDescriptor report_;   // keeper -> exec
};

}  // namespace nimbo::emulator
