#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "util/os_error.h"

extern char** environ;

namespace nimbo {
namespace {

// posix_spawn's attribute and file-action objects, released on every way out.
struct SpawnAttributes {
  posix_spawnattr_t value;
  SpawnAttributes() { posix_spawnattr_init(&value); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

struct SpawnFileActions {
  posix_spawn_file_actions_t value;
  SpawnFileActions() { posix_spawn_file_actions_init(&value); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&value); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
};

struct Pipe {
  FileDescriptor read, write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(PathError("Cannot make", "a pipe", errno));
  return Pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

// Arranges the child's descriptor `target` as `how` says; `ours` receives our end of a pipe and
// `theirs` keeps the child's end open until the child has started.
Result<> ArrangeStream(SpawnFileActions& actions, int target, ChildStream how, FileDescriptor& ours,
                       FileDescriptor& theirs) {
  switch (how) {
    case ChildStream::Inherit:
      return {};
    case ChildStream::Null:
      posix_spawn_file_actions_addopen(&actions.value, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
      return {};
    case ChildStream::Pipe: {
      auto pipe = MakePipe();
      if (!pipe) return std::unexpected(pipe.error());
      if (target == 0) {
        theirs = std::move(pipe->read);
        ours = std::move(pipe->write);
      } else {
        theirs = std::move(pipe->write);
        ours = std::move(pipe->read);
      }
      posix_spawn_file_actions_adddup2(&actions.value, theirs.get(), target);
      return {};
    }
  }
  return {};
}

}  // namespace

Result<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                         const ChildOptions& options) {
  if (argv.empty()) return Fail("exec: no program to run");
  ChildProcess child;
  SpawnFileActions actions;
  FileDescriptor childInput, childOutput, childErrors;
  if (options.inputFd != -1) {
    posix_spawn_file_actions_adddup2(&actions.value, options.inputFd, 0);
  } else if (auto r = ArrangeStream(actions, 0, options.input, child.input_, childInput); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = ArrangeStream(actions, 1, options.output, child.output_, childOutput); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = ArrangeStream(actions, 2, options.errors, child.errors_, childErrors); !r) {
    return std::unexpected(r.error());
  }
  if (!options.directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions.value, options.directory.c_str());
  }

  // A thread that waits for signals blocks them, and the emulator ignores SIGPIPE; a child
  // inherits both through exec unless told otherwise.
  SpawnAttributes attributes;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes.value, &none);
  posix_spawnattr_setsigdefault(&attributes.value, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.ownProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes.value, 0);
  }
  posix_spawnattr_setflags(&attributes.value, flags);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  char** environment = environ;
  if (options.environment) {
    for (const auto& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    environment = envp.data();
  }
  pid_t pid = -1;
  const int err =
      argv[0].find('/') == std::string::npos
          ? posix_spawnp(&pid, args[0], &actions.value, &attributes.value, args.data(), environment)
          : posix_spawn(&pid, args[0], &actions.value, &attributes.value, args.data(), environment);
  if (err != 0) {
    if (err == ENOENT && argv[0].find('/') == std::string::npos) {
      return Fail("exec: \"" + argv[0] + "\": executable file not found in $PATH");
    }
    return Fail("exec: \"" + argv[0] + "\": " + SystemErrorText(err));
  }
  child.pid_ = pid;
  child.ownGroup_ = options.ownProcessGroup;
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      ownGroup_(other.ownGroup_),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      errors_(std::move(other.errors_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    KillAndCollect();
    pid_ = std::exchange(other.pid_, -1);
    ownGroup_ = other.ownGroup_;
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    errors_ = std::move(other.errors_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { KillAndCollect(); }

void ChildProcess::KillAndCollect() {
  if (pid_ <= 0) return;
  input_.Reset();
  output_.Reset();
  errors_.Reset();
  Signal(SIGKILL);
  Wait();
}

void ChildProcess::Signal(int sig) const {
  if (pid_ <= 0) return;
  ::kill(ownGroup_ ? -pid_ : pid_, sig);
}

void ChildProcess::WaitEnded() const {
  if (pid_ <= 0) return;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
}

int ChildProcess::Wait() {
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
  if (pid_ <= 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) {
      pid_ = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(10000);
  }
}

Result<ChildProcess> StartProcess(const std::vector<std::string>& argv) {
  return ChildProcess::Start(argv);
}

Result<ProcessOutput> RunProcess(const std::vector<std::string>& argv) {
  ChildOptions options;
  options.output = ChildStream::Pipe;
  options.errors = ChildStream::Pipe;
  auto child = ChildProcess::Start(argv, options);
  if (!child) return std::unexpected(child.error());
  ProcessOutput result;
  pollfd fds[2] = {{child->output(), POLLIN, 0}, {child->errors(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    }
  }
  const int status = child->Wait();
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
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

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

namespace {
bool IsEntryOf(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name);
}
}  // namespace

std::optional<std::string_view> FindEnv(const std::vector<std::string>& env,
                                        std::string_view name) {
  for (const auto& e : env) {
    if (IsEntryOf(e, name)) return std::string_view(e).substr(name.size() + 1);
  }
  return std::nullopt;
}

void SetEnv(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  UnsetEnv(env, name);
  std::string entry(name);
  entry += '=';
  entry += value;
  env.push_back(std::move(entry));
}

void UnsetEnv(std::vector<std::string>& env, std::string_view name) {
  std::erase_if(env, [name](const std::string& e) { return IsEntryOf(e, name); });
}

}  // namespace nimbo
