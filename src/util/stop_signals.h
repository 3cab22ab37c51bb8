// The stop signals: SIGINT (Ctrl-C), SIGTERM (kill, a CI runner's timeout) and SIGHUP (the
// terminal went away). By default each ends the process with exit status 1 at once
// (EndProcessOnStopSignals, set by the entry); a part that must do something first (the push's
// interrupt watch, serve, the emulator, exec) blocks them and reads them from a StopSignalReader
// instead, for as long as it needs to. A signal this process was started ignoring (SIGHUP under
// nohup) stays ignored by the default; a reader still reads it.
#pragma once

#include <signal.h>

#include <array>
#include <optional>
#include <string_view>

#include "util/error.h"
#include "util/file_descriptor.h"

namespace nimbo {

inline constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};

/// The line printed for a stop signal: "interrupt" (SIGINT), "terminated" (SIGTERM), "hangup"
/// (SIGHUP).
std::string_view StopSignalName(int sig);

/// Makes each stop signal end the process with exit status 1 at once, instead of the shell's
/// 128+N, unless the process was started ignoring it. Call it before any thread starts.
void EndProcessOnStopSignals();

/// A stop signal that arrived.
struct StopSignal {
  int number = 0;
  /// Sent by the terminal's driver (a Ctrl-C, a hang-up), which signals the whole foreground
  /// process group, rather than by a process (kill) that may have named this process alone.
  bool fromTerminal = false;
};

/// The stop signals blocked in the calling thread, and in every thread it starts from then on,
/// and read from a descriptor (signalfd), so that they reach the reader instead of ending the
/// process. Make it before the threads that must not take them start. The destructor, in the
/// thread that made it, drops the signals still pending and, unless told to keep them blocked
/// (a process that ends with the reader, whose ending must not be cut short), unblocks those it
/// blocked.
class StopSignalReader {
 public:
  enum class AtEnd { kUnblock, kKeepBlocked };
  /// Fails with "cannot read the stop signals: reason".
  static Result<StopSignalReader> Open(AtEnd atEnd = AtEnd::kUnblock);
  StopSignalReader(StopSignalReader&& other) noexcept;
  StopSignalReader& operator=(StopSignalReader&&) = delete;
  StopSignalReader(const StopSignalReader&) = delete;
  ~StopSignalReader();

  /// Readable when a stop signal is pending, for poll beside other events.
  int fd() const { return fd_.get(); }
  /// The pending stop signal, if there is one; never waits.
  std::optional<StopSignal> Take() const;
  /// Waits for the next stop signal.
  StopSignal Wait() const;

 private:
  StopSignalReader(FileDescriptor fd, const sigset_t& previous, AtEnd atEnd)
      : fd_(std::move(fd)), previous_(previous), atEnd_(atEnd) {}

  FileDescriptor fd_;
  sigset_t previous_;
  AtEnd atEnd_;
};

}  // namespace nimbo
