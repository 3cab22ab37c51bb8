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

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

// The calling thread's signal mask with the stop signals unblocked for the life of the object
// (an earlier test in this process may have left them blocked), and as it was afterwards.
class StopSignalsUnblocked {
 public:
  StopSignalsUnblocked() {
    const sigset_t stop = StopSet();
    pthread_sigmask(SIG_UNBLOCK, &stop, &saved_);
  }
  ~StopSignalsUnblocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

// Sent to this thread alone, so that no other thread of the test process (which may read the
// stop signals of the whole process) can take it.
void SignalThisThread(int sig) { ASSERT_EQ(pthread_kill(pthread_self(), sig), 0); }

bool Pending(int sig) {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, sig) == 1;
}

TEST(StopSignalReader, ReadsEachStopSignalInsteadOfEndingTheProcess) {
  const StopSignalsUnblocked unblocked;
  for (int sig : kStopSignals) {
    SCOPED_TRACE(StopSignalName(sig));
    {
      auto reader = StopSignalReader::Open();
      ASSERT_TRUE(reader) << reader.error().message;
      EXPECT_TRUE(Blocked(sig));
      EXPECT_FALSE(reader->Take());
      SignalThisThread(sig);
      const StopSignal taken = reader->Wait();
      EXPECT_EQ(taken.number, sig);
      EXPECT_FALSE(taken.fromTerminal);  // a process sent it
      EXPECT_FALSE(reader->Take());
    }
    EXPECT_FALSE(Blocked(sig));
  }
}

TEST(StopSignalReader, DropsWhatIsStillPendingAndUnblocksOnlyWhatItBlocked) {
  const StopSignalsUnblocked unblocked;
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  {
    auto reader = StopSignalReader::Open();
    ASSERT_TRUE(reader) << reader.error().message;
    SignalThisThread(SIGTERM);
    EXPECT_TRUE(Pending(SIGTERM));
  }
  EXPECT_FALSE(Pending(SIGTERM));  // else it would end the test process now
  EXPECT_FALSE(Blocked(SIGTERM));
  EXPECT_TRUE(Blocked(SIGQUIT));
  pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
}

TEST(StopSignalReader, KeepsThemBlockedWhenToldTo) {
  const StopSignalsUnblocked unblocked;
  {
    auto reader = StopSignalReader::Open(StopSignalReader::AtEnd::kKeepBlocked);
    ASSERT_TRUE(reader) << reader.error().message;
  }
  for (int sig : kStopSignals) EXPECT_TRUE(Blocked(sig)) << StopSignalName(sig);
}

TEST(StopSignalName, TheLinePrintedForEach) {
  EXPECT_EQ(StopSignalName(SIGINT), "interrupt");
  EXPECT_EQ(StopSignalName(SIGTERM), "terminated");
  EXPECT_EQ(StopSignalName(SIGHUP), "hangup");
}

// In a process of its own: the default ends it with status 1, and one it was started ignoring
// stays ignored (the test itself may run ignoring SIGINT: a shell's background job does).
TEST(EndProcessOnStopSignalsDeathTest, EndsWithStatusOneUnlessIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : kStopSignals) {
    EXPECT_EXIT(
        {
          const sigset_t stop = StopSet();
          pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
          ::signal(sig, SIG_DFL);  // as a program started from a terminal has it
          EndProcessOnStopSignals();
          pthread_kill(pthread_self(), sig);
          std::_Exit(2);
        },
        ::testing::ExitedWithCode(1), "")
        << StopSignalName(sig);
  }
  EXPECT_EXIT(
      {
        const sigset_t stop = StopSet();
        pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
        ::signal(SIGHUP, SIG_IGN);
        EndProcessOnStopSignals();
        pthread_kill(pthread_self(), SIGHUP);
        std::_Exit(2);
      },
      ::testing::ExitedWithCode(2), "");
}

}  // namespace
}  // namespace nimbo
