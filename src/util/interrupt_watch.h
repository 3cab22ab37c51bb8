// The interrupt watch: work that must not be cut off half-way by a stop signal (the code push's
// transfer, a child process that would otherwise run on unwatched) ends tidily before the process
// does. The stop signals are SIGINT (Ctrl-C), SIGTERM (kill, a CI runner's timeout) and SIGHUP
// (the terminal went away): each ends a watched push the same way, with exit status 1.
//
// It fits with the program's own handling of these signals (EndProcessOnStopSignals, set by the
// entry, which ends any command with status 1 at once) like this: the watch's StopSignalReader
// blocks them in the thread that starts it (the main thread), and every thread started later
// inherits that mask, so a signal stays pending until the watch's own thread reads it; the
// default then never runs. Before the watch starts, the default ends the process as for every
// other command.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "util/stop_signals.h"

namespace nimbo {

class InterruptWatch {
 public:
  /// The process's watch. The first call blocks the stop signals in the calling thread and starts
  /// the watch's thread, which lasts for the rest of the process. On a stop signal the thread
  /// takes the watch's lock (for good), prints the signal's name (StopSignalName) on a line of
  /// its own on standard output, runs the action, and ends the process with exit status 1.
  /// Should the signals be unreadable (no descriptor left), the watch never acts and they end
  /// the process as before it started.
  static InterruptWatch& Start();

  /// The watch's lock. Hold it while changing what the action tidies up, so that the action
  /// never runs halfway through such a change; once the action has started, Lock() waits for
  /// the end of the process.
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mutex_); }
  /// Replaces the action (empty: nothing to tidy up). Call it with the lock held.
  void SetAction(std::function<void()> action) { action_ = std::move(action); }

 private:
  explicit InterruptWatch(std::optional<StopSignalReader> reader) : reader_(std::move(reader)) {}
  [[noreturn]] void Run();

  const std::optional<StopSignalReader> reader_;
  std::mutex mutex_;
  std::function<void()> action_;
};

}  // namespace nimbo
