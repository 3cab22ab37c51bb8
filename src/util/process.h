// Child processes: started without a shell, with the signal state a freshly started program
// expects, and owned by a move-only handle so that none outlives its owner unnoticed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/environment.h"
#include "util/error.h"
#include "util/file_descriptor.h"
#include "util/process_descriptor.h"

namespace nimbo {

/// Where one of the child's standard streams goes.
enum class ChildStream { Inherit, Null, Pipe };

struct ChildOptions {
  std::string directory;                   // working directory; empty: ours
  std::optional<Environment> environment;  // unset: ours
  ChildStream input = ChildStream::Null;
  int inputFd = -1;  // when not -1, standard input reads this descriptor (and `input` is unused)
  ChildStream output = ChildStream::Inherit;
  ChildStream errors = ChildStream::Inherit;
  // The child leads a process group of its own: a Ctrl-C on the terminal then reaches this
  // process only, which decides what becomes of the child; Signal reaches the whole group.
  bool ownProcessGroup = false;
  // The child is killed (SIGKILL) when this process ends, however it ends, SIGKILL included
  // (PR_SET_PDEATHSIG). Linux sends it when the *thread* that started the child ends, so start
  // such children from a thread that lives as long as they should (the main thread, or a thread
  // of a pool that lives for the process).
  bool endWithParent = false;
  // The child gets its three standard streams and no other descriptor of ours, whether or not it
  // is close-on-exec: a server starting programs from many threads cannot make sure that every
  // descriptor another thread opens (an accepted connection, an upload's file) is.
  bool onlyStandardStreams = false;
  // When not 0: the most memory, in bytes, the child (and each process it starts) may map
  // (RLIMIT_AS: its whole address space, shared mappings and thread stacks included). An
  // allocation beyond it fails (a MemoryError in Python) rather than the machine running out.
  // Set by fork and exec, like endWithParent.
  std::uint64_t addressSpaceLimitBytes = 0;
  // Descriptors of ours the child gets at the numbers given, as {ours, its number} (3 and
  // up), open across exec whatever their close-on-exec flag; onlyStandardStreams leaves them
  // open. Set by fork and exec, like endWithParent.
  std::vector<std::pair<int, int>> handedDescriptors;
};

class ChildProcess {
 public:
  /// Starts argv[0] (looked up on PATH unless it holds a "/") with the arguments argv, never
  /// through a shell, so no text of a model file or a setting can change what runs. The child
  /// starts with no signal blocked and every signal at its default action, whatever this process
  /// (or the calling thread) blocks or ignores. Fails with StartFailureText when it cannot
  /// start, and when its end cannot be watched (no process descriptor: a kernel before Linux
  /// 5.3, or no descriptor left; the child is then killed).
  static Result<ChildProcess> Start(const std::vector<std::string>& argv,
                                    const ChildOptions& options = {});

  /// No child: nothing to signal, wait for or kill.
  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  /// A child that was not collected is killed (SIGKILL) and collected.
  ~ChildProcess();

  pid_t pid() const;
  /// Whether a child was started and not yet collected.
  bool Running() const { return pid() > 0; }
  /// The ends of the pipes to the child's standard streams; -1 where the stream is not a pipe.
  int input() const { return input_.get(); }
  int output() const { return output_.get(); }
  int errors() const { return errors_.get(); }
  /// Closes our end of the child's standard input (it then reads end of file).
  void CloseInput() { input_.Reset(); }
  /// The child's process descriptor: readable once it has ended, for poll beside other events
  /// (it stays readable after the child is collected); -1 when there is no child.
  int endedFd() const { return ended_.fd(); }

  /// Sends sig to the child, or to its whole process group when it leads one; nothing once the
  /// child is collected. Safe from any thread, also while another waits for or collects the
  /// child: the process id stays reserved until the child is collected, and collecting it and
  /// signalling it take the same lock, so a signal never reaches a process that took the id over.
  void Signal(int sig) const;
  /// Blocks until the child has ended, without collecting it (see Signal).
  void WaitEnded() const;
  /// Waits at most `limit` for the child's end, without collecting it; whether it ended.
  bool WaitEndedFor(std::chrono::milliseconds limit) const;
  /// Ends the child: SIGTERM, then SIGKILL once it has ended or `limit` has passed, so that
  /// nothing of its process group outlives it. Does not collect it; safe from any thread.
  void Terminate(std::chrono::milliseconds limit) const;
  /// Whether the child has ended, without collecting it (see Signal); false when there is none.
  bool Ended() const;
  /// Collects the child, waiting for it to end: its wait status, as waitpid reports it.
  int Wait();
  /// Waits at most `limit` for the child's end; whether it ended (and was collected).
  bool WaitFor(std::chrono::milliseconds limit);

 private:
  void KillAndCollect();

  mutable std::mutex mutex_;  // guards pid_ against collecting while another thread signals
  pid_t pid_ = -1;
  bool ownGroup_ = false;
  FileDescriptor input_, output_, errors_;
  ProcessDescriptor ended_;  // opened at the start; kept until the object goes
};

/// Starts argv as ChildProcess::Start does, standard input from /dev/null, standard output and
/// error, environment and directory those of this process.
Result<ChildProcess> StartProcess(const std::vector<std::string>& argv);

/// Why program could not be started, from the errno value err, in the words of every program
/// start: "exec: \"PROG\": executable file not found in $PATH" for a name without "/" that is
/// not on PATH (ENOENT), else "exec: \"PROG\": " and the system's reason.
std::string StartFailureText(std::string_view program, int err);

/// "exit status N" or "killed by signal N (NAME)" for a wait status.
std::string DescribeWaitStatus(int status);

}  // namespace nimbo
