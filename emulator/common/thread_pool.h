// The worker threads of an emulated server. httplib serves each connection on one worker from
// the first request to the end of keep-alive, and a followed log keeps its worker until the log
// ends; with a fixed pool, a few dozen followed logs would leave no worker for anything else.
// This pool grows a thread whenever a connection arrives and every thread is busy, up to a
// bound, and lets threads beyond its base go after they have been idle a while.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace nimbo::emulator {

class GrowingThreadPool final : public httplib::TaskQueue {
 public:
  /// The threads a pool keeps however idle it is, and the most it runs at once; connections
  /// beyond that wait for a thread.
  static constexpr std::size_t kBaseThreads = 8;
  static constexpr std::size_t kMaxThreads = 1024;

  GrowingThreadPool() = default;
  ~GrowingThreadPool() override { shutdown(); }
  GrowingThreadPool(const GrowingThreadPool&) = delete;
  GrowingThreadPool& operator=(const GrowingThreadPool&) = delete;

  void enqueue(std::function<void()> job) override;
  /// Runs the jobs queued so far, then ends every thread and waits for them.
  void shutdown() override;

 private:
  void Work();
  void JoinFinishedLocked();

  std::mutex mu_;
  std::condition_variable jobReady_;
  std::deque<std::function<void()>> jobs_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> finished_;  // threads that have left Work, to be joined
  std::size_t idle_ = 0;
  std::atomic<bool> stopping_ = false;  // written under mu_, read without it

  friend bool ServingThreadStopping();
};

/// Whether the GrowingThreadPool that runs the calling thread is shutting down, as it does once
/// its server has stopped listening: a handler that holds a request on purpose (a stalled answer)
/// lets it go then, since the server's stop waits for its threads. (httplib's is_running() says
/// true until every thread has ended, so it cannot tell.) False on a thread of no such pool.
bool ServingThreadStopping();

}  // namespace nimbo::emulator
