// The threads that serve the login callback server's connections.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <httplib.h>

namespace nimbo {

/// Serves each connection of an httplib::Server on a thread of its own, up to maxThreads at once;
/// beyond that, connections wait for a thread to come free. cpp-httplib's own pool has a handful
/// of threads, and as many idle connections (any local process may open them) would keep the
/// browser's callback waiting behind them.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::size_t maxThreads) : maxThreads_(maxThreads) {}
  ~ThreadPerConnection() override;
  ThreadPerConnection(const ThreadPerConnection&) = delete;
  ThreadPerConnection& operator=(const ThreadPerConnection&) = delete;

  void enqueue(std::function<void()> connection) override;
  /// Waits until every connection taken has been served (the server has stopped listening).
  void shutdown() override;

 private:
  void Serve(std::uint64_t id, std::function<void()> connection);
  // Joins the threads that have ended; the caller holds mutex_.
  void JoinEnded();

  const std::size_t maxThreads_;
  std::mutex mutex_;
  std::condition_variable threadEnded_;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> ended_;
  std::deque<std::function<void()>> waiting_;
  std::uint64_t nextId_ = 0;
  std::size_t running_ = 0;
};

}  // namespace nimbo
