#include "session/connection_threads.h"

#include <memory>
#include <system_error>

namespace nimbo {

ThreadPerConnection::~ThreadPerConnection() {
  shutdown();
  std::lock_guard lock(mutex_);
  JoinEnded();
}

void ThreadPerConnection::JoinEnded() {
  // An ended thread touches nothing of ours after it has listed itself under the lock.
  for (std::uint64_t id : ended_) {
    auto thread = threads_.find(id);
    thread->second.join();
    threads_.erase(thread);
  }
  ended_.clear();
}

void ThreadPerConnection::enqueue(std::function<void()> connection) {
  std::lock_guard lock(mutex_);
  JoinEnded();
  if (running_ >= maxThreads_) {
    waiting_.push_back(std::move(connection));
    return;
  }
  // Kept apart from the thread's arguments, so that a thread that cannot be started leaves the
  // connection to wait for one that runs.
  auto task = std::make_shared<std::function<void()>>(std::move(connection));
  const std::uint64_t id = nextId_++;
  try {
    threads_.emplace(id, std::thread([this, id, task] { Serve(id, std::move(*task)); }));
    ++running_;
  } catch (const std::system_error&) {
    waiting_.push_back(std::move(*task));
  }
}

void ThreadPerConnection::Serve(std::uint64_t id, std::function<void()> connection) {
  for (;;) {
    connection();
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      ended_.push_back(id);
      --running_;
      threadEnded_.notify_all();
      return;
    }
    connection = std::move(waiting_.front());
    waiting_.pop_front();
  }
}

void ThreadPerConnection::shutdown() {
  std::unique_lock lock(mutex_);
  threadEnded_.wait(lock, [this] { return running_ == 0; });
  JoinEnded();
  // Left only when no thread could be started; with the listener closed, each closes its
  // connection at once.
  std::deque<std::function<void()>> left = std::move(waiting_);
  waiting_.clear();
  lock.unlock();
  for (auto& connection : left) connection();
}

}  // namespace nimbo
