/*
 * Offers two ways to take stop signals: a handler that ends the process, or a reader that blocks
 * them and receives them through a signalfd. Open saves the thread's earlier mask, which the
 * destructor restores under kUnblock. Wait is built on Take, and the destructor also uses Take to
 * empty the queue.
 */
#include "util/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "util/os_error.h"

namespace nimbo {
namespace {

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

// _Exit may be called from a signal handler; exit may not, as it runs atexit handlers and flushes
// streams.
extern "C" void ExitOnStopSignal(int) { std::_Exit(1); }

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

void EndProcessOnStopSignals() {
  struct sigaction exit {};
  exit.sa_handler = ExitOnStopSignal;
  sigemptyset(&exit.sa_mask);
  for (int sig : kStopSignals) {
    struct sigaction previous {};
    if (::sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &exit, nullptr);
  }
}

Result<StopSignalReader> StopSignalReader::Open(AtEnd atEnd) {
  const sigset_t set = StopSignalSet();
  sigset_t previous;
  // Blocked before the descriptor exists, so that no signal is delivered the ordinary way in
  // between.
  pthread_sigmask(SIG_BLOCK, &set, &previous);
  FileDescriptor fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd) {
    const int err = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return Fail("cannot read the stop signals: " + SystemErrorText(err));
  }
  return StopSignalReader(std::move(fd), previous, atEnd);
}

StopSignalReader::StopSignalReader(StopSignalReader&& other) noexcept
    : fd_(std::move(other.fd_)), previous_(other.previous_), atEnd_(other.atEnd_) {}

StopSignalReader::~StopSignalReader() {
  if (!fd_) return;  // moved from
  // Drained before the mask is restored, otherwise a pending signal would be delivered the moment
  // it is unblocked.
  while (Take()) {
  }
  if (atEnd_ == AtEnd::kUnblock) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

std::optional<StopSignal> StopSignalReader::Take() const {
  signalfd_siginfo info{};
  ssize_t n;
  while ((n = ::read(fd_.get(), &info, sizeof info)) < 0 && errno == EINTR) {
  }
  // The descriptor is non-blocking, so with nothing pending read fails with EAGAIN and ends here.
  if (n != static_cast<ssize_t>(sizeof info)) return std::nullopt;
  return StopSignal{static_cast<int>(info.ssi_signo), info.ssi_code == SI_KERNEL};
}

StopSignal StopSignalReader::Wait() const {
  for (;;) {
    // Asked again after every poll, which may also return because it was interrupted.
    if (std::optional<StopSignal> taken = Take()) return *taken;
    pollfd p{fd_.get(), POLLIN, 0};
    ::poll(&p, 1, -1);
  }
}

}  // namespace nimbo
