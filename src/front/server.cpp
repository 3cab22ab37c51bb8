#include "front/server.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/scope_exit.h"
#include "util/text.h"

namespace nimbo::front {
namespace {

// Descriptors kept free for everything but the connections (the listener, the event loops,
// standard streams, the libraries).
constexpr rlim_t kReservedDescriptors = 64;

// As many connections as the open-file limit leaves room for: each holds its client socket and,
// while it forwards, up to two upstream sockets.
std::size_t DefaultConnectionCap() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 16384;
  const rlim_t usable = limit.rlim_cur > 2 * kReservedDescriptors
                            ? limit.rlim_cur - kReservedDescriptors
                            : limit.rlim_cur / 2;
  return std::max<std::size_t>(1, static_cast<std::size_t>(usable / 3));
}

// How often the deadlines are looked at: often enough for the shortest limit to be kept within
// an eighth of it, at most once every 10 ms and at least once a second (which is also how soon a
// client that went away while an upstream was awaited is noticed).
Clock::duration SweepPeriod(const ServerSettings& settings) {
  const Clock::duration shortest = std::min(settings.headLimit, settings.shortestLimit);
  return std::clamp<Clock::duration>(shortest / 8, std::chrono::milliseconds(10),
                                     std::chrono::seconds(1));
}

// The completion handler of a spawned coroutine: an exception it ends with is reported on a log
// line, never dropped and never rethrown into the event loop.
auto ReportFailure(std::string what) {
  return [what = std::move(what)](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      LogLine("http: internal error " + what + ": " + e.what());
    } catch (...) {
      LogLine("http: internal error " + what);
    }
  };
}

}  // namespace

struct Server::Impl {
  explicit Impl(Site& s) : site(s) {}

  Site& site;
  ServerSettings settings;
  std::size_t maxConnections = 0;
  std::atomic<bool> stopping{false};  // a graceful stop has begun
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<Acceptor> acceptor;  // on contexts[0]; declared after them, destroyed first
  std::vector<std::thread> threads;

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  bool started = false;
  bool acceptEnded = false;

  bool Register(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex);
    if (stopping) return false;
    connections.emplace(c.get(), c);
    return true;
  }
  void Unregister(Connection* c) {
    std::lock_guard lock(mutex);
    connections.erase(c);
    changed.notify_all();
  }
  void AcceptEnded() {
    std::lock_guard lock(mutex);
    acceptEnded = true;
    changed.notify_all();
  }

  // Whether the connection waiting to be accepted may be. At the cap, the connection that has
  // been idle the longest is asked to close (as nginx reuses its idle keep-alive connections
  // when it runs short), and the new one is taken at once.
  bool MakeRoom() {
    std::lock_guard lock(mutex);
    if (connections.size() < maxConnections) return true;
    std::shared_ptr<Connection> oldest;
    Clock::rep oldestSince = 0;
    for (auto& [raw, weak] : connections) {
      if (!raw->idle.load(std::memory_order_relaxed) ||
          raw->closeRequested.load(std::memory_order_relaxed)) {
        continue;
      }
      const Clock::rep since = raw->idleSince.load(std::memory_order_relaxed);
      if (oldest && since >= oldestSince) continue;
      if (auto c = weak.lock()) {
        oldest = std::move(c);
        oldestSince = since;
      }
    }
    if (!oldest) return false;
    oldest->closeRequested.store(true, std::memory_order_relaxed);
    asio::post(oldest->client.get_executor(), [oldest] { oldest->CloseIfIdle(); });
    return true;
  }

  // Asks every connection whose deadline has passed to close, and every one that awaits an
  // upstream to look whether its client is still there, each on its own event loop.
  void Sweep() {
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    for (auto& [raw, weak] : connections) {
      const bool expired = raw->Expired(now);
      if (!expired && !raw->awaitingUpstream.load(std::memory_order_relaxed)) continue;
      if (auto c = weak.lock()) {
        asio::post(c->client.get_executor(), [c, expired] {
          if (expired) {
            c->CloseIfExpired();
          } else {
            c->CloseIfClientGone();
          }
        });
      }
    }
  }
};

namespace {

using Impl = Server::Impl;

// A connection from its start to its end. The end-of-connection steps run on every way out,
// an exception included.
Task<void> RunConnection(Impl& f, std::shared_ptr<Connection> c) {
  const ScopeExit ended([&f, &c] {
    c->CloseUpstreams();
    error_code ec;
    c->client.close(ec);
    f.Unregister(c.get());
  });
  co_await ServeConnection(f.site, f.stopping, f.settings.headLimit, *c);
}

// The time limits of every connection: one sweep over the deadlines every SweepPeriod, instead
// of a timer armed and cancelled for every operation of every request.
Task<void> SweepDeadlines(Impl& f) {
  Timer timer(co_await asio::this_coro::executor);
  const Clock::duration period = SweepPeriod(f.settings);
  error_code ec;
  while (true) {
    timer.expires_after(period);
    co_await timer.async_wait(Into(ec));
    if (ec) break;
    f.Sweep();
  }
}

// Takes the next connection waiting on the listener into a socket of `context`: closed on exec
// (no child the process starts inherits it) and non-blocking from the start.
ClientSocket AcceptInto(Impl& f, asio::io_context& context, error_code& ec) {
  ClientSocket socket(context.get_executor());
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  const int fd = ::accept4(f.acceptor->native_handle(), reinterpret_cast<sockaddr*>(&peer), &size,
                           SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    ec = error_code(errno, boost::system::system_category());
    return socket;
  }
  socket.assign(peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) ::close(fd);
  return socket;
}

Task<void> AcceptLoop(Impl& f) {
  std::size_t next = 0;
  error_code ec;
  Timer pause(co_await asio::this_coro::executor);
  while (!f.stopping.load()) {
    // Room is made only for a connection that is there.
    co_await f.acceptor->async_wait(Acceptor::wait_read, Into(ec));
    if (f.stopping.load() || ec == asio::error::operation_aborted ||
        ec == asio::error::bad_descriptor) {
      break;
    }
    if (!f.MakeRoom()) {
      // At the cap with every connection busy: new ones wait in the listen queue.
      pause.expires_after(std::chrono::milliseconds(10));
      co_await pause.async_wait(Into(ec));
      continue;
    }
    asio::io_context& context = *f.contexts[next++ % f.contexts.size()];
    ClientSocket accepted = AcceptInto(f, context, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again ||
        ec == asio::error::connection_aborted || ec == asio::error::interrupted) {
      continue;  // taken by nobody, or gone before it was taken
    }
    if (f.stopping.load() || ec == asio::error::bad_descriptor) break;
    if (ec) {
      // Out of file descriptors, or the like: wait a moment instead of spinning.
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(Into(ec));
      continue;
    }
    auto c = std::make_shared<Connection>(std::move(accepted));
    if (!f.Register(c)) break;
    asio::co_spawn(context, RunConnection(f, c), ReportFailure("serving a connection"));
  }
  f.AcceptEnded();
}

// An event loop's thread. An exception that escapes a handler (Beast's parsers throw from inside
// their operations) is reported and the loop goes on: the coroutine it came from is unwound, and
// its connection's end-of-connection steps run.
void RunEventLoop(asio::io_context& context) {
  while (true) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      LogLine(std::string("http: internal error: ") + e.what());
    } catch (...) {
      LogLine("http: internal error");
    }
  }
}

std::unique_ptr<Impl> MakeImpl(const ServerSettings& settings, Site& site) {
  auto impl = std::make_unique<Impl>(site);
  impl->settings = settings;
  impl->maxConnections =
      settings.maxConnections != 0 ? settings.maxConnections : DefaultConnectionCap();
  unsigned threads = settings.threads != 0 ? settings.threads : std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) {
    impl->contexts.push_back(std::make_unique<asio::io_context>(1));
  }
  return impl;
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (!impl_) return;
  Halt();
  impl_->work.clear();
  impl_->acceptor.reset();
  // In order: a connection of one loop may hold sockets of none other, but the first loop's
  // accept loop holds the acceptor.
  for (auto& context : impl_->contexts) context.reset();
}

void Server::Halt() {
  for (auto& context : impl_->contexts) context->stop();
  for (auto& thread : impl_->threads) thread.join();
  impl_->threads.clear();
}

Result<std::unique_ptr<Server>> Server::Listen(const ServerSettings& settings, Site& site) {
  const std::string where =
      "listen tcp " + settings.listenAddress + ":" + std::to_string(settings.listenPort);
  error_code ec;
  const auto address = asio::ip::make_address(settings.listenAddress, ec);
  if (ec) return Fail(where + ": " + LowerFirstLetter(ec.message()));
  const tcp::endpoint endpoint(address, settings.listenPort);
  auto failure = [&where](const char* step) {
    return Fail(where + ": " + step + ": " +
                LowerFirstLetter(error_code(errno, boost::system::system_category()).message()));
  };
  FileDescriptor listening(
      ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listening) return failure("socket");
  // SO_REUSEADDR only: a port in TIME_WAIT is taken over, a port another server holds is not.
  const int on = 1;
  ::setsockopt(listening.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(listening.get(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0) {
    return failure("bind");
  }
  if (::listen(listening.get(), SOMAXCONN) != 0) return failure("listen");
  return Adopt(std::move(listening), settings, site);
}

Result<std::unique_ptr<Server>> Server::Adopt(FileDescriptor listening,
                                              const ServerSettings& settings, Site& site) {
  std::unique_ptr<Impl> impl = MakeImpl(settings, site);
  sockaddr_storage local{};
  socklen_t size = sizeof local;
  if (::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&local), &size) != 0) {
    return Fail("getsockname: " +
                LowerFirstLetter(error_code(errno, boost::system::system_category()).message()));
  }
  Acceptor& acceptor = impl->acceptor.emplace(*impl->contexts[0]);
  error_code ec;
  acceptor.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listening.get(), ec);
  if (ec) return Fail("listen: " + LowerFirstLetter(ec.message()));
  (void)listening.Release();
  acceptor.non_blocking(true, ec);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

unsigned short Server::Port() const {
  error_code ec;
  auto endpoint = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void Server::Start() {
  Impl& f = *impl_;
  {
    std::lock_guard lock(f.mutex);
    f.started = true;
  }
  asio::co_spawn(*f.contexts[0], AcceptLoop(f), ReportFailure("accepting connections"));
  asio::co_spawn(*f.contexts[0], SweepDeadlines(f), ReportFailure("keeping the time limits"));
  for (auto& context : f.contexts) {
    f.work.push_back(asio::make_work_guard(*context));
    f.threads.emplace_back([&context] { RunEventLoop(*context); });
  }
}

bool Server::Running() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->started && !impl_->acceptEnded && !impl_->stopping;
}

Result<> Server::Shutdown(Clock::duration limit) {
  Impl& f = *impl_;
  const auto deadline = Clock::now() + limit;
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(f.mutex);
    f.stopping = true;
    for (auto& [raw, weak] : f.connections) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  asio::post(*f.contexts[0], [&f] {
    error_code ec;
    f.acceptor->close(ec);
  });
  for (auto& c : open) asio::post(c->client.get_executor(), [c] { c->CloseIfIdle(); });
  std::unique_lock lock(f.mutex);
  const bool finished = f.changed.wait_until(
      lock, deadline, [&f] { return (f.acceptEnded || !f.started) && f.connections.empty(); });
  if (!finished) return Fail("context deadline exceeded");
  return {};
}

}  // namespace nimbo::front
