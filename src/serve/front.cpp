#include "serve/front.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "serve/front_connection.h"
#include "serve/front_io.h"
#include "util/file_descriptor.h"
#include "util/scope_exit.h"

namespace nimbo {

using namespace front;

namespace front {

std::string LowerFirst(std::string text) {
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  std::string address = endpoint.address().to_string();
  if (endpoint.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(endpoint.port());
}

void LogLine(const std::string& message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  const std::string line = std::string(stamp) + " " + message + "\n";
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace front

namespace {

// Descriptors kept free for everything but the connections (the listener, the event loops,
// standard streams, the libraries).
constexpr rlim_t kReservedDescriptors = 64;

// As many connections as the open-file limit leaves room for: each holds its client socket and,
// while it forwards, a driver socket.
std::size_t DefaultConnectionCap() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 16384;
  const rlim_t usable = limit.rlim_cur > 2 * kReservedDescriptors
                            ? limit.rlim_cur - kReservedDescriptors
                            : limit.rlim_cur / 2;
  return std::max<std::size_t>(1, static_cast<std::size_t>(usable / 2));
}

// How often the deadlines are looked at: often enough for the shortest limit to be kept within
// an eighth of it, and at most once every 10 ms.
Clock::duration SweepPeriod(const FrontSettings& settings) {
  const Clock::duration shortest = std::min(settings.headLimit, settings.ioLimit);
  return std::clamp<Clock::duration>(shortest / 8, std::chrono::milliseconds(10),
                                     std::chrono::seconds(1));
}

// The driver's addresses as the front dials them, in the resolver's order; 127.0.0.1 when the
// resolver finds none.
std::vector<tcp::endpoint> ResolveDriver(const std::string& host, unsigned short port) {
  std::vector<tcp::endpoint> endpoints;
  asio::io_context context;
  tcp::resolver resolver(context);
  error_code ec;
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (!ec) {
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) endpoints.emplace_back(asio::ip::address_v4::loopback(), port);
  return endpoints;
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

struct LocalFront::Impl {
  FrontState state;
  std::size_t maxConnections = 0;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<Acceptor> acceptor;  // on contexts[0]; declared after them, destroyed first
  std::vector<std::thread> threads;

  std::mutex mutex;
  std::condition_variable changed;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  bool started = false;
  bool acceptEnded = false;

  bool Register(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex);
    if (state.stopping) return false;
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

  // Asks every connection whose deadline has passed to close, on its own event loop.
  void CloseExpired() {
    const auto now = Clock::now();
    std::lock_guard lock(mutex);
    for (auto& [raw, weak] : connections) {
      if (!raw->Expired(now)) continue;
      if (auto c = weak.lock()) asio::post(c->client.get_executor(), [c] { c->CloseIfExpired(); });
    }
  }
};

namespace {

using Impl = LocalFront::Impl;

// A connection from its start to its end. The end-of-connection steps run on every way out,
// an exception included.
Task<void> RunConnection(Impl& f, std::shared_ptr<Connection> c) {
  const ScopeExit ended([&f, &c] {
    error_code ec;
    c->client.close(ec);
    c->driver.close(ec);
    f.Unregister(c.get());
  });
  co_await ServeConnection(f.state, *c);
}

// The time limits of every connection: one sweep over the deadlines every SweepPeriod, instead
// of a timer armed and cancelled for every operation of every request.
Task<void> SweepDeadlines(Impl& f) {
  Timer timer(co_await asio::this_coro::executor);
  const Clock::duration period = SweepPeriod(f.state.settings);
  error_code ec;
  while (true) {
    timer.expires_after(period);
    co_await timer.async_wait(Into(ec));
    if (ec) break;
    f.CloseExpired();
  }
}

Task<void> AcceptLoop(Impl& f) {
  std::size_t next = 0;
  error_code ec;
  Timer pause(co_await asio::this_coro::executor);
  while (!f.state.stopping.load()) {
    // Room is made only for a connection that is there.
    co_await f.acceptor->async_wait(Acceptor::wait_read, Into(ec));
    if (f.state.stopping.load() || ec == asio::error::operation_aborted ||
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
    auto accepted = co_await f.acceptor->async_accept(context, Into(ec));
    if (f.state.stopping.load() || ec == asio::error::operation_aborted ||
        ec == asio::error::bad_descriptor) {
      break;
    }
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

}  // namespace

LocalFront::LocalFront(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalFront::~LocalFront() {
  if (!impl_) return;
  for (auto& context : impl_->contexts) context->stop();
  for (auto& thread : impl_->threads) thread.join();
  impl_->work.clear();
  impl_->acceptor.reset();
  // In order: the first loop's pending accept holds a socket of another loop.
  for (auto& context : impl_->contexts) context.reset();
}

Result<std::unique_ptr<LocalFront>> LocalFront::Listen(const FrontSettings& settings,
                                                       ModelRoute route) {
  auto impl = std::make_unique<Impl>();
  impl->state.settings = settings;
  impl->state.route = std::move(route);
  impl->maxConnections =
      settings.maxConnections != 0 ? settings.maxConnections : DefaultConnectionCap();
  unsigned threads = settings.threads != 0 ? settings.threads : std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) {
    impl->contexts.push_back(std::make_unique<asio::io_context>(1));
  }

  const std::string where =
      "listen tcp " + settings.listenAddress + ":" + std::to_string(settings.listenPort);
  error_code ec;
  auto address = asio::ip::make_address(settings.listenAddress, ec);
  if (ec) return Fail(where + ": " + LowerFirst(ec.message()));
  const tcp::endpoint endpoint(address, settings.listenPort);
  Acceptor& acceptor = impl->acceptor.emplace(*impl->contexts[0]);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return Fail(where + ": socket: " + LowerFirst(ec.message()));
  // SO_REUSEADDR only: a port in TIME_WAIT is taken over, a port another server holds is not.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return Fail(where + ": bind: " + LowerFirst(ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(where + ": listen: " + LowerFirst(ec.message()));

  impl->state.driverEndpoints = ResolveDriver(settings.driverHost, settings.driverPort);
  return std::unique_ptr<LocalFront>(new LocalFront(std::move(impl)));
}

unsigned short LocalFront::Port() const {
  error_code ec;
  auto endpoint = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void LocalFront::Start() {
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

Result<> LocalFront::Shutdown(std::chrono::steady_clock::duration limit) {
  Impl& f = *impl_;
  const auto deadline = Clock::now() + limit;
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(f.mutex);
    f.state.stopping = true;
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

bool DriverListens(const FrontSettings& settings) {
  for (const tcp::endpoint& endpoint : ResolveDriver(settings.driverHost, settings.driverPort)) {
    const FileDescriptor probe(
        ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.get() < 0 || ::connect(probe.get(), endpoint.data(), endpoint.size()) != 0) continue;
    // A container runtime's port proxy takes the connection before the driver listens behind
    // it, and then closes it at once; a listening driver waits for the request.
    pollfd ready{probe.get(), POLLIN, 0};
    if (::poll(&ready, 1, 50) == 0) return true;
    char byte;
    if (::recv(probe.get(), &byte, 1, MSG_DONTWAIT) > 0) return true;
  }
  return false;
}

Result<> CheckDriverPortFree(const FrontSettings& settings) {
  asio::io_context context;
  for (const tcp::endpoint& endpoint : ResolveDriver(settings.driverHost, settings.driverPort)) {
    tcp::acceptor probe(context);
    error_code ec;
    probe.open(endpoint.protocol(), ec);
    if (!ec) probe.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) probe.bind(endpoint, ec);
    // Only a taken port counts: an address this machine lacks (no IPv6 loopback) is no one's.
    if (ec == asio::error::address_in_use) {
      return Fail("Cannot start the driver: port " + std::to_string(settings.driverPort) +
                  " is already in use by another program (" + EndpointText(endpoint) + ")");
    }
  }
  return {};
}

}  // namespace nimbo
