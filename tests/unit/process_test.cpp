#include "util/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

#include "test_support.h"

namespace nimbo {
namespace {

std::string ReadAll(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  return out;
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
  options.environment = std::vector<std::string>{"X=one two", "PATH=/usr/bin:/bin"};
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

// The data limit reaches the child (and what it starts) whether or not it also ends with us.
TEST_P(ChildStart, DataLimitIsTheChildsAlone) {
  ChildOptions options = Options();
  options.output = ChildStream::Pipe;
  options.dataLimitBytes = 256 * 1024 * 1024;
  auto limited = ChildProcess::Start({"sh", "-c", "ulimit -d; sh -c 'ulimit -d'"}, options);
  ASSERT_TRUE(limited) << limited.error().message;
  EXPECT_EQ(ReadAll(limited->output()), "262144\n262144\n");  // KiB
  EXPECT_EQ(limited->Wait(), 0);

  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_DATA, &ours), 0);
  options.dataLimitBytes = 0;
  auto unlimited = ChildProcess::Start({"sh", "-c", "ulimit -d"}, options);
  ASSERT_TRUE(unlimited) << unlimited.error().message;
  EXPECT_EQ(ReadAll(unlimited->output()), ours.rlim_cur == RLIM_INFINITY
                                              ? "unlimited\n"
                                              : std::to_string(ours.rlim_cur / 1024) + "\n");
  EXPECT_EQ(unlimited->Wait(), 0);
}

TEST(ChildProcess, EndedSeesTheEndWithoutCollecting) {
  ChildOptions options;
  options.input = ChildStream::Pipe;
  auto child = ChildProcess::Start({"cat"}, options);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_FALSE(child->Ended());
  child->CloseInput();
  for (int i = 0; i < 1000 && !child->Ended(); ++i) ::usleep(10000);
  EXPECT_TRUE(child->Ended());
  EXPECT_EQ(::kill(child->pid(), 0), 0);  // still ours to signal until collected
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_FALSE(child->Ended());  // no child any more
}

TEST(Environment, FindSetUnset) {
  std::vector<std::string> env = {"A=1", "AB=2", "A=3", "B="};
  EXPECT_EQ(FindEnv(env, "A"), "1");
  EXPECT_EQ(FindEnv(env, "B"), "");
  EXPECT_EQ(FindEnv(env, "C"), std::nullopt);
  SetEnv(env, "A", "x=y");
  EXPECT_EQ(env, (std::vector<std::string>{"AB=2", "B=", "A=x=y"}));
  UnsetEnv(env, "B");
  EXPECT_EQ(env, (std::vector<std::string>{"AB=2", "A=x=y"}));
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
