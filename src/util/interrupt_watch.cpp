#include "util/interrupt_watch.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "util/console_line.h"

namespace nimbo {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  return set;
}

}  // namespace

std::string_view StopSignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "terminated";
    case SIGHUP:
      return "hangup";
    default:
      return "interrupt";
  }
}

InterruptWatch& InterruptWatch::Start() {
  // Never destroyed: the watch's thread may act while the process runs its exit handlers.
  static InterruptWatch* watch = [] {
    const sigset_t stop = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    auto* w = new InterruptWatch();
    std::thread([w] { w->Run(); }).detach();
    return w;
  }();
  return *watch;
}

void InterruptWatch::Run() {
  // Standard output may be a pipe whose reader is gone: the line is then lost, but the tidying
  // up must still run, so a failed write must not end the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  const sigset_t stop = StopSignals();
  int received = 0;
  while (sigwait(&stop, &received) != 0) {
  }
  // Held until the process ends: the normal way out, which tidies up under the same lock,
  // never runs at the same time, and never after.
  mutex_.lock();
  std::string line = StdoutLineOpen() ? "\n" : "";
  line += StopSignalName(received);
  line += '\n';
  // Straight to the descriptor: the main thread may hold the stream's lock for good.
  [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
  if (action_) action_();
  std::_Exit(1);
}

}  // namespace nimbo
