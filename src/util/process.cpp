#include "util/process.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "util/os_error.h"
#include "util/process_spawn.h"

namespace nimbo {

Result<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                         const ChildOptions& options) {
  Result<SpawnedChild> spawned = SpawnChild(argv, options);
  if (!spawned) return std::unexpected(spawned.error());
  ChildProcess child;
  child.pid_ = spawned->pid;
  child.ownGroup_ = options.ownProcessGroup;
  child.input_ = std::move(spawned->input);
  child.output_ = std::move(spawned->output);
  child.errors_ = std::move(spawned->errors);
  // Our own child, not yet collected: its id cannot have passed to another process.
  Result<ProcessDescriptor> ended = ProcessDescriptor::Open(child.pid_);
  if (!ended) return Fail("exec: \"" + argv[0] + "\": " + ended.error().message);
  child.ended_ = *std::move(ended);
  return child;
}

// A move hands the child over; the lock stays with each object (no other thread may use a child
// that is being moved).
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      ownGroup_(other.ownGroup_),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      errors_(std::move(other.errors_)),
      ended_(std::move(other.ended_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    KillAndCollect();
    pid_ = std::exchange(other.pid_, -1);
    ownGroup_ = other.ownGroup_;
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    errors_ = std::move(other.errors_);
    ended_ = std::move(other.ended_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { KillAndCollect(); }

void ChildProcess::KillAndCollect() {
  if (pid() <= 0) return;
  input_.Reset();
  output_.Reset();
  errors_.Reset();
  Signal(SIGKILL);
  Wait();
}

pid_t ChildProcess::pid() const {
  std::lock_guard lock(mutex_);
  return pid_;
}

void ChildProcess::Signal(int sig) const {
  std::lock_guard lock(mutex_);
  if (pid_ <= 0) return;
  ::kill(ownGroup_ ? -pid_ : pid_, sig);
}

// The waits below read the process descriptor, which the kernel makes readable at the child's
// end and keeps so after it is collected; they hold no lock, so other threads can signal
// meanwhile.
void ChildProcess::WaitEnded() const { ended_.WaitEnded(); }

bool ChildProcess::WaitEndedFor(std::chrono::milliseconds limit) const {
  return ended_.WaitEndedFor(limit);
}

void ChildProcess::Terminate(std::chrono::milliseconds limit) const {
  Signal(SIGTERM);
  WaitEndedFor(limit);
  // Also after a clean end: what its process group started may still run.
  Signal(SIGKILL);
}

bool ChildProcess::Ended() const { return pid() > 0 && ended_.Ended(); }

int ChildProcess::Wait() {
  // Collecting the ended child then takes no time under the lock.
  WaitEnded();
  std::lock_guard lock(mutex_);
  if (pid_ <= 0) return -1;  // no child: never a success
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) {
      status = 255 << 8;  // collected elsewhere: reported as a failure, never as success
      break;
    }
  }
  pid_ = -1;
  return status;
}

bool ChildProcess::WaitFor(std::chrono::milliseconds limit) {
  if (pid() <= 0) return true;
  if (!WaitEndedFor(limit)) return false;
  Wait();
  return true;
}

Result<ChildProcess> StartProcess(const std::vector<std::string>& argv) {
  return ChildProcess::Start(argv);
}

std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::sigabbrev_np(WTERMSIG(status));
    return "killed by signal " + std::to_string(WTERMSIG(status)) +
           (name ? std::string(" (SIG") + name + ")" : std::string());
  }
  return "wait status " + std::to_string(status);
}

std::string StartFailureText(std::string_view program, int err) {
  std::string text = "exec: \"" + std::string(program) + "\": ";
  if (err == ENOENT && program.find('/') == std::string_view::npos) {
    return text + "executable file not found in $PATH";
  }
  return text + SystemErrorText(err);
}

}  // namespace nimbo
