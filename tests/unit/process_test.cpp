#include "util/process_output.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_support.h"
#include "util/file_descriptor.h"

namespace {
// Fault injection for RunProcess: while set, poll fails with this errno value. Every other
// caller of poll in this test program (libcurl, the test servers) reaches the system's poll.
std::atomic<int> pollFailure{0};
}  // namespace

extern "C" int poll(struct pollfd* fds, nfds_t count, int timeout) {
  if (const int err = pollFailure.load()) {
    errno = err;
    return -1;
  }
  using Poll = int (*)(struct pollfd*, nfds_t, int);
  static const auto systemPoll = reinterpret_cast<Poll>(::dlsym(RTLD_NEXT, "poll"));
  return systemPoll(fds, count, timeout);
}

namespace nimbo {
namespace {

std::string ReadAll(int fd) {
  return nimbo::ReadAll(fd, "the child's output").value_or("(read failed)");
}

// Every child starts alike whether posix_spawn starts it or, for a child that must end with us,
// fork and exec.
class ChildStart : public ::testing::TestWithParam<bool> {
 protected:
  ChildOptions Options() const {
    ChildOptions options;
    options.endWithParent = GetParam();
    return options;
  }
};

INSTANTIATE_TEST_SUITE_P(SpawnAndFork, ChildStart, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Fork" : "Spawn"; });

TEST_P(ChildStart, PipesDirectoryAndEnvironment) {
  testing::TempDir dir;
  ChildOptions options = Options();
  options.directory = dir.path();
  options.environment = Environment({"X=one two", "PATH=/usr/bin:/bin"});
  options.input = ChildStream::Pipe;
  options.output = ChildStream::Pipe;
  options.errors = ChildStream::Pipe;
  auto child =
      ChildProcess::Start({"sh", "-c", "pwd; echo \"$X\"; cat; echo oops >&2; exit 3"}, options);
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_EQ(::write(child->input(), "in\n", 3), 3);
  child->CloseInput();
  EXPECT_EQ(ReadAll(child->output()),
            std::filesystem::canonical(dir.path()).string() + "\none two\nin\n");
  EXPECT_EQ(ReadAll(child->errors()), "oops\n");
  EXPECT_EQ(DescribeWaitStatus(child->Wait()), "exit status 3");
}

// A descriptor that another thread opened without close-on-exec (an accepted connection) reaches a
// child only when the child may have more than its standard streams.
TEST_P(ChildStart, OnlyStandardStreamsLeavesEveryOtherDescriptorBehind) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // not close-on-exec
  struct stat info {};
  ASSERT_EQ(::fstat(fds[0], &info), 0);
  const std::string leaked = "pipe:[" + std::to_string(info.st_ino) + "]";
  for (const bool only : {false, true}) {
    SCOPED_TRACE(only);
    ChildOptions options = Options();
    options.onlyStandardStreams = only;
    options.output = ChildStream::Pipe;
    // What the child holds, descriptor by descriptor (the shell's own look at the folder too).
    auto child = ChildProcess::Start(
        {"sh", "-c", "for fd in /proc/$$/fd/*; do readlink \"$fd\"; done; exit 0"}, options);
    ASSERT_TRUE(child) << child.error().message;
    const std::string held = ReadAll(child->output());
    EXPECT_EQ(held.find(leaked) != std::string::npos, !only) << held;
    EXPECT_EQ(DescribeWaitStatus(child->Wait()), "exit status 0");
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// A thread that waits for SIGINT blocks it, the emulator ignores SIGPIPE: neither reaches a child.
TEST_P(ChildStart, StartsWithNoSignalBlockedOrIgnored) {
  sigset_t interrupt, old;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, &old);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);

  ChildOptions options = Options();
  options.output = ChildStream::Pipe;
  auto child = ChildProcess::Start({"grep", "^Sig\\(Blk\\|Ign\\)", "/proc/self/status"}, options);
  sigaction(SIGPIPE, &previous, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(child) << child.error().message;
  std::istringstream status(ReadAll(child->output()));
  std::string name;
  unsigned long long blocked = ~0ull, ignored = ~0ull;
  status >> name >> std::hex >> blocked >> name >> ignored;
  EXPECT_EQ(blocked, 0u);
  // glibc's posix_spawn leaves its own two thread signals (32 and 33) ignored; no program uses
  // them.
  EXPECT_EQ(ignored & ~0x180000000ull, 0u) << std::hex << ignored;
  EXPECT_EQ(child->Wait(), 0);
}

TEST_P(ChildStart, OwnProcessGroupIsSignalledWhole) {
  ChildOptions options = Options();
  options.output = ChildStream::Pipe;
  options.ownProcessGroup = true;
  // The shell's own child keeps the pipe open: end of file comes only when both are gone.
  auto child = ChildProcess::Start({"sh", "-c", "sleep 30 & wait"}, options);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  child->Signal(SIGTERM);
  EXPECT_EQ(ReadAll(child->output()), "");
  EXPECT_EQ(DescribeWaitStatus(child->Wait()), "killed by signal 15 (SIGTERM)");
}

TEST(ChildProcess, WaitEndedKeepsTheProcessIdUntilCollected) {
  auto child = ChildProcess::Start({"true"});
  ASSERT_TRUE(child) << child.error().message;
  const pid_t pid = child->pid();
  child->WaitEnded();
  EXPECT_EQ(::kill(pid, 0), 0);  // ended, not collected: still ours
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(::kill(pid, 0), -1);
}

TEST(ChildProcess, OwnerKillsAndCollectsAChildStillRunning) {
  pid_t pid;
  {
    auto child = ChildProcess::Start({"sleep", "30"});
    ASSERT_TRUE(child) << child.error().message;
    pid = child->pid();
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_P(ChildStart, ProgramThatCannotRun) {
  testing::ScopedEnv path("PATH", "/usr/bin:/bin");  // a folder we may not search says EACCES
  auto missing = ChildProcess::Start({"nimbo-no-such-program"}, Options());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "exec: \"nimbo-no-such-program\": executable file not found in $PATH");
  auto notAProgram = ChildProcess::Start({"/dev/null"}, Options());
  ASSERT_FALSE(notAProgram);
  EXPECT_EQ(notAProgram.error().message, "exec: \"/dev/null\": permission denied");
  auto nowhere = ChildProcess::Start({"/nonexistent/prog"}, Options());
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message, "exec: \"/nonexistent/prog\": no such file or directory");
}

// A parent killed with SIGKILL takes a child started with endWithParent along; one started
// without it lives on. The test process adopts the orphans (a subreaper) to see how they ended.
TEST(ChildProcess, EndsWithItsParentWhenAsked) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (bool endWithParent : {true, false}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      ChildOptions options;
      options.endWithParent = endWithParent;
      auto child = ChildProcess::Start({"sleep", "30"}, options);
      const pid_t pid = child ? child->pid() : -1;
      [[maybe_unused]] ssize_t n = ::write(fds[1], &pid, sizeof pid);
      ::pause();  // killed below, the child never collected
      ::_exit(0);
    }
    ::close(fds[1]);
    pid_t child = -1;
    ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(fds[0]);
    ASSERT_GT(child, 0);
    ::kill(parent, SIGKILL);
    ASSERT_EQ(::waitpid(parent, nullptr, 0), parent);
    int status = 0;
    if (endWithParent) {
      ASSERT_EQ(::waitpid(child, &status, 0), child);  // adopted by us, then killed
      EXPECT_EQ(DescribeWaitStatus(status), "killed by signal 9 (SIGKILL)");
    } else {
      ::usleep(100000);
      EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the child should still run";
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The memory limit reaches the child (and what it starts) whether or not it also ends with us.
TEST_P(ChildStart, AddressSpaceLimitIsTheChildsAlone) {
  ChildOptions options = Options();
  options.output = ChildStream::Pipe;
  options.addressSpaceLimitBytes = 256 * 1024 * 1024;
  auto limited = ChildProcess::Start({"sh", "-c", "ulimit -v; sh -c 'ulimit -v'"}, options);
  ASSERT_TRUE(limited) << limited.error().message;
  EXPECT_EQ(ReadAll(limited->output()), "262144\n262144\n");  // KiB
  EXPECT_EQ(limited->Wait(), 0);

  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &ours), 0);
  options.addressSpaceLimitBytes = 0;
  auto unlimited = ChildProcess::Start({"sh", "-c", "ulimit -v"}, options);
  ASSERT_TRUE(unlimited) << unlimited.error().message;
  EXPECT_EQ(ReadAll(unlimited->output()), ours.rlim_cur == RLIM_INFINITY
                                              ? "unlimited\n"
                                              : std::to_string(ours.rlim_cur / 1024) + "\n");
  EXPECT_EQ(unlimited->Wait(), 0);
}

// Handed descriptors arrive at their numbers, open, also when their numbers cross (each at the
// other's number) and when every other descriptor is closed; nothing else does.
TEST(ChildProcess, HandedDescriptorsArriveAtTheirNumbers) {
  int first[2], second[2];
  ASSERT_EQ(::pipe2(first, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(second, O_CLOEXEC), 0);
  const int a = first[1], b = second[1];
  ChildOptions options;
  options.onlyStandardStreams = true;
  options.handedDescriptors = {{a, b}, {b, a}};  // the first pipe at b, the second at a
  const std::string check =
      "import os, sys\n"
      "a, b = int(sys.argv[1]), int(sys.argv[2])\n"
      "def is_open(fd):\n"
      "    try:\n"
      "        os.fstat(fd)\n"
      "        return True\n"
      "    except OSError:\n"
      "        return False\n"
      "others = [fd for fd in range(3, 1024) if fd not in (a, b) and is_open(fd)]\n"
      "os.write(b, b'first %r\\n' % others)\n"
      "os.write(a, b'second\\n')\n";
  auto child =
      ChildProcess::Start({"python3", "-c", check, std::to_string(a), std::to_string(b)}, options);
  ASSERT_TRUE(child) << child.error().message;
  ::close(a);
  ::close(b);
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(ReadAll(first[0]), "first []\n");
  EXPECT_EQ(ReadAll(second[0]), "second\n");
  ::close(first[0]);
  ::close(second[0]);
}

TEST(ChildProcess, EndedSeesTheEndWithoutCollecting) {
  ChildOptions options;
  options.input = ChildStream::Pipe;
  auto child = ChildProcess::Start({"cat"}, options);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_FALSE(child->Ended());
  child->CloseInput();
  EXPECT_TRUE(child->WaitEndedFor(std::chrono::seconds(10)));
  EXPECT_TRUE(child->Ended());
  EXPECT_EQ(::kill(child->pid(), 0), 0);  // still ours to signal until collected
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_FALSE(child->Ended());  // no child any more
}

TEST(ProcessDescriptor, HoldsWaitsForAndSignalsAProcess) {
  auto child = StartProcess({"sleep", "30"});
  ASSERT_TRUE(child) << child.error().message;
  auto held = ProcessDescriptor::Open(child->pid());
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_FALSE(held->Ended());
  EXPECT_FALSE(held->WaitEndedFor(std::chrono::milliseconds(20)));
  EXPECT_TRUE(held->Signal(SIGKILL));
  EXPECT_TRUE(held->WaitEndedFor(std::chrono::seconds(10)));
  EXPECT_EQ(DescribeWaitStatus(child->Wait()), "killed by signal 9 (SIGKILL)");
  EXPECT_TRUE(held->Ended());
  EXPECT_FALSE(held->Signal(SIGKILL));  // collected: its id may be another's now
  const ProcessDescriptor none;
  EXPECT_TRUE(none.Ended());
  EXPECT_FALSE(none.Signal(0));
}

TEST(ProcessDescriptor, NoSuchProcess) {
  auto child = StartProcess({"true"});
  ASSERT_TRUE(child) << child.error().message;
  const pid_t pid = child->pid();
  child->Wait();
  auto held = ProcessDescriptor::Open(pid);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message,
            "cannot hold process " + std::to_string(pid) + ": no such process");
}

TEST(Environment, FindSetUnset) {
  Environment env({"A=1", "AB=2", "A=3", "B="});
  EXPECT_EQ(env.Find("A"), "1");
  EXPECT_EQ(env.Find("B"), "");
  EXPECT_EQ(env.Find("C"), std::nullopt);
  env.Set("A", "x=y");
  EXPECT_EQ(env.entries(), (std::vector<std::string>{"AB=2", "B=", "A=x=y"}));
  env.Unset("B");
  EXPECT_EQ(env.entries(), (std::vector<std::string>{"AB=2", "A=x=y"}));
}

TEST(Environment, InheritedWithVariablesSetOverIt) {
  testing::ScopedEnv inherited("NIMBO_DRIVER_HOST", "0.0.0.0");
  const Environment env =
      Environment::Inherited().Set({{"NIMBO_DRIVER_HOST", "127.0.0.1"}, {"EXTRA", "1"}});
  EXPECT_EQ(env.Find("NIMBO_DRIVER_HOST"), "127.0.0.1");
  EXPECT_EQ(env.Find("EXTRA"), "1");
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(env.Find("PATH"), path);
  EXPECT_EQ(
      std::ranges::count_if(
          env.entries(), [](const std::string& e) { return e.starts_with("NIMBO_DRIVER_HOST="); }),
      1);
}

TEST(RunProcess, CapturesBothOutputsAndTheStatus) {
  auto run = RunProcess({"sh", "-c", "printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->out, "out");
  EXPECT_EQ(run->err, "err");
  EXPECT_EQ(run->exitStatus, 3);
}

TEST(RunProcess, ArgumentsReachTheProgramAsTheyAre) {
  // No shell in between: quotes, semicolons and $ are just characters.
  auto run = RunProcess({"printf", "%s|", "a b", "'x'; echo $HOME", ""});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "a b|'x'; echo $HOME||");
}

TEST(RunProcess, StandardInputIsEmpty) {
  auto run = RunProcess({"sh", "-c", "cat; echo done"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "done\n");
}

TEST(RunProcess, EndedBySignal) {
  auto run = RunProcess({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exitStatus, -1);
}

// The process id that the group's second process prints once it ignores SIGTERM.
pid_t ReadPid(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return static_cast<pid_t>(std::stol(line));
}

TEST(ChildProcess, TerminateEndsTheWholeGroupAndLeavesTheChildToCollect) {
  const struct {
    const char* what;
    const char* script;
    const char* ended;
  } cases[] = {
      // The leader ends on SIGTERM at once; its child, which ignores it, must not outlive it.
      {"a leader that ends at once", "sh -c 'trap \"\" TERM; echo $$; exec sleep 30' & wait",
       "killed by signal 15 (SIGTERM)"},
      // Neither heeds SIGTERM: both are killed when the limit has passed.
      {"a group that ignores SIGTERM", "trap '' TERM; sh -c 'echo $$; exec sleep 30' & wait",
       "killed by signal 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChildOptions options;
    options.output = ChildStream::Pipe;
    options.ownProcessGroup = true;
    auto child = ChildProcess::Start({"sh", "-c", c.script}, options);
    ASSERT_TRUE(child) << child.error().message;
    // Held before anything is signalled, so that its id cannot pass to another process.
    auto grandchild = ProcessDescriptor::Open(ReadPid(child->output()));
    ASSERT_TRUE(grandchild) << grandchild.error().message;
    const auto start = std::chrono::steady_clock::now();
    child->Terminate(std::chrono::milliseconds(300));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(child->Running());  // not collected: its owner does that
    EXPECT_EQ(DescribeWaitStatus(child->Wait()), c.ended);
    EXPECT_TRUE(grandchild->WaitEndedFor(std::chrono::seconds(5)))
        << "the group's other process outlived the child";
  }
}

TEST(ChildProcess, WaitEndedForWithoutCollecting) {
  auto child = StartProcess({"sleep", "30"});
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->WaitEndedFor(std::chrono::milliseconds(50)));
  child->Signal(SIGKILL);
  EXPECT_TRUE(child->WaitEndedFor(std::chrono::seconds(5)));
  EXPECT_EQ(::kill(child->pid(), 0), 0);  // still ours until collected
  EXPECT_EQ(DescribeWaitStatus(child->Wait()), "killed by signal 9 (SIGKILL)");
  child->Signal(SIGKILL);  // collected: nothing to signal
  EXPECT_TRUE(child->WaitEndedFor(std::chrono::milliseconds(0)));
}

// When the output cannot be read, waiting for the child could last for ever: a child writing
// more than a pipe holds never ends. RunProcess fails instead (in a process of its own, which
// the alarm ends should RunProcess hang).
TEST(RunProcessDeathTest, AFailingPollEndsTheRunInsteadOfWaitingForEver) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::alarm(10);
        pollFailure = ENOMEM;
        auto run = RunProcess({"head", "-c", "1048576", "/dev/zero"});
        pollFailure = 0;
        std::fprintf(stderr, "%s\n", run ? "no error" : run.error().message.c_str());
        std::_Exit(run ? 2 : 0);
      },
      ::testing::ExitedWithCode(0), "reading the output of head: cannot allocate memory");
}

TEST(ChildProcess, WaitForGivesUpAtItsLimit) {
  auto child = StartProcess({"sleep", "30"});
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->Running());
  EXPECT_FALSE(child->WaitFor(std::chrono::milliseconds(50)));
  child->Signal(SIGTERM);
  EXPECT_TRUE(child->WaitFor(std::chrono::seconds(5)));
  EXPECT_FALSE(child->Running());
}

}  // namespace
}  // namespace nimbo
