// The interrupt watch: work that leaves temporary state in the user's files (the code push's
// branch and remote) tidies up after a Ctrl-C before the process ends.
//
// It fits with the program's own SIGINT handler (src/app/app.cpp, which ends any command with
// status 1 at once) like this: the watch blocks SIGINT in the thread that starts it (the main
// thread), and every thread started later inherits that mask, so the signal stays pending until
// the watch's own thread takes it with sigwait; the handler then never runs. Before the watch
// starts, the handler ends the process as for every other command.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

namespace nimbo {

class InterruptWatch {
 public:
  /// The process's watch. The first call blocks SIGINT in the calling thread and starts the
  /// watch's thread, which lasts for the rest of the process. On an interrupt the thread takes
  /// the watch's lock (for good), prints "interrupt" on a line of its own on standard output,
  /// runs the action, and ends the process with exit status 1.
  static InterruptWatch& Start();

  /// The watch's lock. Hold it while changing what the action tidies up, so that the action
  /// never runs halfway through such a change; once the action has started, Lock() waits for
  /// the end of the process.
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mutex_); }
  /// Replaces the action (empty: nothing to tidy up). Call it with the lock held.
  void SetAction(std::function<void()> action) { action_ = std::move(action); }

  /// Whether standard output ends in the middle of a line (a progress bar redrawn in place), so
  /// that "interrupt" goes on a line of its own. Cheap, and harmless when no watch runs.
  static void NoteOpenLine(bool open) { openLine_.store(open, std::memory_order_relaxed); }

 private:
  InterruptWatch() = default;
  [[noreturn]] void Run();

  std::mutex mutex_;
  std::function<void()> action_;
  static inline std::atomic<bool> openLine_{false};
};

}  // namespace nimbo
