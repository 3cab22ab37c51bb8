#include "util/interrupt_watch.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "util/console_line.h"

namespace nimbo {

InterruptWatch& InterruptWatch::Start() {
  // Never destroyed: the watch's thread may act while the process runs its exit handlers.
  static InterruptWatch* watch = [] {
    Result<StopSignalReader> reader = StopSignalReader::Open();
    if (!reader) return new InterruptWatch(std::nullopt);
    auto* w = new InterruptWatch(*std::move(reader));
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

  const StopSignal received = reader_->Wait();
  // Held until the process ends: the normal way out, which tidies up under the same lock,
  // never runs at the same time, and never after.
  mutex_.lock();
  std::string line = StdoutLineOpen() ? "\n" : "";
  line += StopSignalName(received.number);
  line += '\n';
  // Straight to the descriptor: the main thread may hold the stream's lock for good.
  [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
  if (action_) action_();
  std::_Exit(1);
}

}  // namespace nimbo
