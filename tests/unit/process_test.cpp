#include "util/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace nimbo {
namespace {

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

TEST(StartProcess, ProgramNotFound) {
  auto child = StartProcess({"nimbo-no-such-program-here", "x"});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().message,
            "exec: \"nimbo-no-such-program-here\": executable file not found in $PATH");
  auto path = StartProcess({"/nonexistent/prog"});
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message, "exec: \"/nonexistent/prog\": no such file or directory");
}

TEST(ChildProcess, SignalThenWait) {
  auto child = StartProcess({"sleep", "30"});
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->Running());
  EXPECT_FALSE(child->WaitFor(std::chrono::milliseconds(50)));
  child->Signal(SIGTERM);
  int status = child->Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_FALSE(child->Running());
  EXPECT_EQ(child->Wait(), -1);
}

TEST(ChildProcess, StartsWithStopSignalsUnblocked) {
  // A serve blocks SIGINT and SIGTERM in its threads; its driver must still get them.
  sigset_t stop, previous;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, &previous);
  auto child = StartProcess({"sleep", "30"});
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_TRUE(child);
  child->Signal(SIGTERM);
  EXPECT_TRUE(child->WaitFor(std::chrono::seconds(5)));
}

TEST(ChildProcess, OwnerKillsAndReapsAChildStillRunning) {
  pid_t pid = -1;
  {
    auto child = StartProcess({"sleep", "30"});
    ASSERT_TRUE(child);
    pid = child->Pid();
    ChildProcess moved = std::move(*child);
    EXPECT_FALSE(child->Running());
    EXPECT_TRUE(moved.Running());
  }
  // Reaped, not a zombie: the id is gone.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace nimbo
