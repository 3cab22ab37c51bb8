#include "util/process_spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <utility>

#include "util/os_error.h"
#include "util/program_lookup.h"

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

// What the child does before its program starts, in order: each standard stream it gets from one
// of our descriptors (duplicated onto it) or from /dev/null, then its working directory.
struct ChildSetup {
  struct Stream {
    int target;  // 0, 1 or 2
    int source;  // our descriptor to duplicate onto target; -1: /dev/null
  };
  std::vector<Stream> streams;
  const char* directory = nullptr;
  bool onlyStandardStreams = false;
};

// Arranges the child's descriptor `target` as `how` says; `ours` receives our end of a pipe and
// `theirs` keeps the child's end open until the child has started.
Result<> ArrangeStream(ChildSetup& setup, int target, ChildStream how, FileDescriptor& ours,
                       FileDescriptor& theirs) {
  switch (how) {
    case ChildStream::Inherit:
      return {};
    case ChildStream::Null:
      setup.streams.push_back({target, -1});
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
      setup.streams.push_back({target, theirs.get()});
      return {};
    }
  }
  return {};
}

int NullOpenFlags(int target) { return target == 0 ? O_RDONLY : O_WRONLY; }

// The child's program as posix_spawn starts it. Every step of the set-up is checked: a child that
// silently kept our streams would write into the user's terminal, or read from it.
int PosixSpawn(pid_t& pid, const std::string& program, const ChildSetup& setup, bool ownGroup,
               char* const args[], char* const environment[]) {
  SpawnFileActions actions;
  for (const auto& stream : setup.streams) {
    const int err =
        stream.source >= 0
            ? posix_spawn_file_actions_adddup2(&actions.value, stream.source, stream.target)
            : posix_spawn_file_actions_addopen(&actions.value, stream.target, "/dev/null",
                                               NullOpenFlags(stream.target), 0);
    if (err != 0) return err;
  }
  if (setup.directory != nullptr) {
    if (int err = posix_spawn_file_actions_addchdir_np(&actions.value, setup.directory); err != 0)
      return err;
  }
  if (setup.onlyStandardStreams) {
    if (int err = posix_spawn_file_actions_addclosefrom_np(&actions.value, 3); err != 0) return err;
  }

  // A thread that waits for signals blocks them, and the emulator ignores SIGPIPE; a child
  // inherits both through exec unless told otherwise.
  SpawnAttributes attributes;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (ownGroup) flags |= POSIX_SPAWN_SETPGROUP;
  for (int err : {posix_spawnattr_setsigmask(&attributes.value, &none),
                  posix_spawnattr_setsigdefault(&attributes.value, &all),
                  ownGroup ? posix_spawnattr_setpgroup(&attributes.value, 0) : 0,
                  posix_spawnattr_setflags(&attributes.value, flags)}) {
    if (err != 0) return err;
  }
  return program.find('/') == std::string::npos
             ? posix_spawnp(&pid, program.c_str(), &actions.value, &attributes.value, args,
                            environment)
             : posix_spawn(&pid, program.c_str(), &actions.value, &attributes.value, args,
                           environment);
}

// What only fork and exec can give the child: the kernel's promise to kill it when we end, a
// limit on its memory, descriptors at numbers of our choosing.
struct ForkOnly {
  bool endWithParent = false;
  std::uint64_t addressSpaceLimitBytes = 0;
  const std::vector<std::pair<int, int>>* handedDescriptors = nullptr;

  bool Needed() const {
    return endWithParent || addressSpaceLimitBytes != 0 ||
           (handedDescriptors != nullptr && !handedDescriptors->empty());
  }
};

// In the child between fork and exec (async-signal-safe calls only): each handed descriptor at
// its number, open across exec. Each is first moved above every number handed out, so that
// placing one never closes another that is still to be placed. Returns 0 or the errno.
int PlaceHandedDescriptors(const std::vector<std::pair<int, int>>& handed) {
  int highest = 2;
  for (const auto& [ours, theirs] : handed) highest = std::max({highest, ours, theirs});
  int moved[16];
  if (handed.size() > std::size(moved)) return EMFILE;
  for (std::size_t i = 0; i < handed.size(); ++i) {
    moved[i] = ::fcntl(handed[i].first, F_DUPFD_CLOEXEC, highest + 1);
    if (moved[i] < 0) return errno;
  }
  for (std::size_t i = 0; i < handed.size(); ++i) {
    if (::dup2(moved[i], handed[i].second) < 0) return errno;  // dup2's copy stays open at exec
  }
  return 0;
}

// The child's program started by fork and exec, for what posix_spawn cannot do (ForkOnly).
// Between fork and exec the child calls only async-signal-safe functions; a failure there
// reaches us as its errno through a close-on-exec pipe.
int ForkAndExec(pid_t& pid, const std::string& program, const ChildSetup& setup, bool ownGroup,
                const ForkOnly& forkOnly, char* const args[], char* const environment[]) {
  const std::string path = program.find('/') == std::string::npos ? FindOnPath(program) : program;
  if (path.empty()) return ENOENT;
  auto report = MakePipe();
  if (!report) return errno != 0 ? errno : EMFILE;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) return errno;
  if (child == 0) {
    const int reportFd = report->write.get();
    auto fail = [reportFd](int err) {
      [[maybe_unused]] ssize_t ignored = ::write(reportFd, &err, sizeof err);
      ::_exit(127);
    };
    if (forkOnly.endWithParent) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
      if (::getppid() != parent) ::_exit(127);  // we ended before the request took effect
    }
    if (forkOnly.addressSpaceLimitBytes != 0) {
      const rlimit limit{static_cast<rlim_t>(forkOnly.addressSpaceLimitBytes),
                         static_cast<rlim_t>(forkOnly.addressSpaceLimitBytes)};
      if (::setrlimit(RLIMIT_AS, &limit) != 0) fail(errno);
    }
    if (ownGroup && ::setpgid(0, 0) != 0) fail(errno);
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &defaultAction, nullptr);
    for (const auto& stream : setup.streams) {
      if (stream.source < 0) {
        const int fd = ::open("/dev/null", NullOpenFlags(stream.target));
        if (fd < 0) fail(errno);
        if (fd != stream.target && (::dup2(fd, stream.target) < 0 || ::close(fd) != 0)) {
          fail(errno);
        }
      } else if (stream.source == stream.target) {
        if (::fcntl(stream.target, F_SETFD, 0) != 0) fail(errno);
      } else if (::dup2(stream.source, stream.target) < 0) {
        fail(errno);
      }
    }
    if (setup.directory != nullptr && ::chdir(setup.directory) != 0) fail(errno);
    // Closed at exec rather than now: the report pipe must stay open until then.
    if (setup.onlyStandardStreams && ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail(errno);
    if (forkOnly.handedDescriptors != nullptr) {
      if (const int err = PlaceHandedDescriptors(*forkOnly.handedDescriptors); err != 0) fail(err);
    }
    ::execve(path.c_str(), args, environment);
    fail(errno);
  }
  report->write.Reset();
  int err = 0;
  ssize_t n;
  while ((n = ::read(report->read.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) {
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  pid = child;
  return 0;
}

}  // namespace

Result<SpawnedChild> SpawnChild(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty()) return Fail("exec: no program to run");
  SpawnedChild child;
  ChildSetup setup;
  FileDescriptor childInput, childOutput, childErrors;
  if (options.inputFd != -1) {
    setup.streams.push_back({0, options.inputFd});
  } else if (auto r = ArrangeStream(setup, 0, options.input, child.input, childInput); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = ArrangeStream(setup, 1, options.output, child.output, childOutput); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = ArrangeStream(setup, 2, options.errors, child.errors, childErrors); !r) {
    return std::unexpected(r.error());
  }
  if (!options.directory.empty()) setup.directory = options.directory.c_str();
  setup.onlyStandardStreams = options.onlyStandardStreams;

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  char** environment = environ;
  if (options.environment) {
    for (const auto& e : options.environment->entries()) {
      envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    environment = envp.data();
  }
  const ForkOnly forkOnly{options.endWithParent, options.addressSpaceLimitBytes,
                          &options.handedDescriptors};
  const int err = forkOnly.Needed()
                      ? ForkAndExec(child.pid, argv[0], setup, options.ownProcessGroup, forkOnly,
                                    args.data(), environment)
                      : PosixSpawn(child.pid, argv[0], setup, options.ownProcessGroup, args.data(),
                                   environment);
  if (err != 0) return Fail(StartFailureText(argv[0], err));
  return child;
}

}  // namespace nimbo
