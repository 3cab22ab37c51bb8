#include "util/process.h"

#include <gtest/gtest.h>
#include <signal.h>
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

TEST(ChildProcess, PipesDirectoryAndEnvironment) {
  testing::TempDir dir;
  ChildOptions options;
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
TEST(ChildProcess, StartsWithNoSignalBlockedOrIgnored) {
  sigset_t interrupt, old;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, &old);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);

  ChildOptions options;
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

TEST(ChildProcess, OwnProcessGroupIsSignalledWhole) {
  ChildOptions options;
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

TEST(ChildProcess, ProgramThatCannotRun) {
  testing::ScopedEnv path("PATH", "/usr/bin:/bin");  // a folder we may not search says EACCES
  auto missing = ChildProcess::Start({"nimbo-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "exec: \"nimbo-no-such-program\": executable file not found in $PATH");
  auto notAProgram = ChildProcess::Start({"/dev/null"});
  ASSERT_FALSE(notAProgram);
  EXPECT_EQ(notAProgram.error().message, "exec: \"/dev/null\": permission denied");
  auto nowhere = ChildProcess::Start({"/nonexistent/prog"});
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message, "exec: \"/nonexistent/prog\": no such file or directory");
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
