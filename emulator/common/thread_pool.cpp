#include "common/thread_pool.h"

#include <chrono>

namespace nimbo::emulator {

namespace {

// How long a thread beyond the base waits for work before it goes.
constexpr auto kIdleLifetime = std::chrono::seconds(30);

// The pool whose Work runs on this thread.
thread_local const GrowingThreadPool* currentPool = nullptr;

}  // namespace

void GrowingThreadPool::enqueue(std::function<void()> job) {
  std::lock_guard lock(mu_);
  JoinFinishedLocked();
  jobs_.push_back(std::move(job));
  if (idle_ < jobs_.size() && threads_.size() < kMaxThreads) {
    std::thread thread([this] { Work(); });
    const std::thread::id id = thread.get_id();
    threads_.emplace(id, std::move(thread));
  }
  jobReady_.notify_one();
}

void GrowingThreadPool::shutdown() {
  std::map<std::thread::id, std::thread> running;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    jobReady_.notify_all();
    JoinFinishedLocked();
    running.swap(threads_);
  }
  for (auto& [id, thread] : running) thread.join();
  std::lock_guard lock(mu_);
  JoinFinishedLocked();
}

void GrowingThreadPool::Work() {
  currentPool = this;
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    const bool woken =
        jobReady_.wait_for(lock, kIdleLifetime, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
      continue;
    }
    if (stopping_) return;  // shutdown joins this thread
    if (!woken && threads_.size() > kBaseThreads) {
      // Idle too long beyond the base: hand our own thread to be joined by the next caller.
      auto self = threads_.find(std::this_thread::get_id());
      if (self != threads_.end()) {
        finished_.push_back(std::move(self->second));
        threads_.erase(self);
        return;
      }
    }
  }
}

void GrowingThreadPool::JoinFinishedLocked() {
  // These threads have left Work or are about to; joining them takes no time.
  for (std::thread& thread : finished_) thread.join();
  finished_.clear();
}

bool ServingThreadStopping() { return currentPool != nullptr && currentPool->stopping_; }

}  // namespace nimbo::emulator
