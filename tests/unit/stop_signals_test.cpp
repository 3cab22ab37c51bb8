#include "util/stop_signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

namespace nimbo {
namespace {

bool Blocked(int sig) {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

bool Pending(int sig) {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, sig) == 1;
}

TEST(StopSignalReader, ReadsEachStopSignalInsteadOfEndingTheProcess) {
  for (int sig : kStopSignals) {
    SCOPED_TRACE(StopSignalName(sig));
    ASSERT_FALSE(Blocked(sig));
    {
      auto reader = StopSignalReader::Open();
      ASSERT_TRUE(reader) << reader.error().message;
      EXPECT_TRUE(Blocked(sig));
      EXPECT_FALSE(reader->Take());
      ASSERT_EQ(::kill(::getpid(), sig), 0);
      const StopSignal taken = reader->Wait();
      EXPECT_EQ(taken.number, sig);
      EXPECT_FALSE(taken.fromTerminal);  // a process sent it
      EXPECT_FALSE(reader->Take());
    }
    EXPECT_FALSE(Blocked(sig));
  }
}

TEST(StopSignalReader, DropsWhatIsStillPendingAndUnblocksOnlyWhatItBlocked) {
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  {
    auto reader = StopSignalReader::Open();
    ASSERT_TRUE(reader) << reader.error().message;
    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    EXPECT_TRUE(Pending(SIGTERM));
  }
  EXPECT_FALSE(Pending(SIGTERM));  // else it would end the test process now
  EXPECT_FALSE(Blocked(SIGTERM));
  EXPECT_TRUE(Blocked(SIGQUIT));
  pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
}

TEST(StopSignalReader, KeepsThemBlockedWhenToldTo) {
  {
    auto reader = StopSignalReader::Open(StopSignalReader::AtEnd::kKeepBlocked);
    ASSERT_TRUE(reader) << reader.error().message;
  }
  EXPECT_TRUE(Blocked(SIGINT));
  sigset_t stop;
  sigemptyset(&stop);
  for (int sig : kStopSignals) sigaddset(&stop, sig);
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

TEST(StopSignalName, TheLinePrintedForEach) {
  EXPECT_EQ(StopSignalName(SIGINT), "interrupt");
  EXPECT_EQ(StopSignalName(SIGTERM), "terminated");
  EXPECT_EQ(StopSignalName(SIGHUP), "hangup");
}

// In a process of its own: the default ends it with status 1, and one it was started ignoring
// stays ignored.
TEST(EndProcessOnStopSignalsDeathTest, EndsWithStatusOneUnlessIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : kStopSignals) {
    EXPECT_EXIT(
        {
          EndProcessOnStopSignals();
          ::kill(::getpid(), sig);
          std::_Exit(2);
        },
        ::testing::ExitedWithCode(1), "")
        << StopSignalName(sig);
  }
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);
        EndProcessOnStopSignals();
        ::kill(::getpid(), SIGHUP);
        std::_Exit(2);
      },
      ::testing::ExitedWithCode(2), "");
}

}  // namespace
}  // namespace nimbo
