#include "serve/front.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "cli/console.h"
#include "front/forward.h"
#include "front/server.h"
#include "util/file_descriptor.h"
#include "util/os_error.h"

namespace nimbo {

using namespace front;

namespace {

std::string ProtoText(unsigned version) {
  return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

// A driver the front forwards to, and the model route answered beside it. The requests on their
// way to it share it; once the last of them lets go of one the front has moved on from, its
// release is told on the front's event descriptor.
struct DriverTarget {
  // `makeUpstream` builds the upstream in place (an upstream is neither copied nor moved).
  template <class MakeUpstream>
  DriverTarget(MakeUpstream makeUpstream, ModelRoute modelRoute, int releasedFd)
      : route(std::move(modelRoute)), driver(makeUpstream()), releasedFd_(releasedFd) {}
  ~DriverTarget() {
    const std::uint64_t one = 1;
    (void)!::write(releasedFd_, &one, sizeof one);
  }
  DriverTarget(const DriverTarget&) = delete;
  DriverTarget& operator=(const DriverTarget&) = delete;

  const ModelRoute route;
  Upstream driver;

 private:
  int releasedFd_;
};

// What the local front serves: the model route, the clean-path redirect and the router's other
// answers itself; the prediction route by forwarding to the driver.
class ServeSite final : public Site {
 public:
  ServeSite(const FrontSettings& settings, ModelRoute route, int releasedFd)
      : settings_(settings),
        releasedFd_(releasedFd),
        current_(std::make_shared<DriverTarget>(
            [&settings] {
              return Upstream::Tcp(settings.driverHost, settings.driverPort,
                                   ResolveTcp(settings.driverHost, settings.driverPort));
            },
            std::move(route), releasedFd)) {
    // The served model sees the request as its client sent it, credentials included.
    policy_.headers = {AuthorizationRule::kPass, true};
    policy_.upstreamName = "driver";
    policy_.markerName = kProxyMarkerHeader;
    policy_.markerValue = kProxyMarkerValue;
    policy_.logFailures = true;  // a 502 or 504 has an empty body; the log line says why
  }

  Task<bool> Serve(Connection& c, RequestParser& request) override {
    // Held to the request's end: a driver the front moves on from meanwhile serves it to the end.
    const std::shared_ptr<DriverTarget> target = Current();
    const auto& req = request.get();
    const Route route = MatchRoute(StdView(req.method_string()), StdView(req.target()));
    if (route.kind == Route::Kind::Proxy) {
      c.SetExchangeLimit(settings_.ioLimit);
      co_return co_await Forward(c, request, target->driver, route.upstreamTarget, policy_);
    }
    PlainAnswer answer;
    switch (route.kind) {
      case Route::Kind::ModelAnswer: {
        bool matched = false;
        answer = AnswerModelRoute(target->route, route.user, route.model, route.tag, matched);
        if (matched) {
          WriteStdout(RequestLogLine(
              c.clientAddress, StdView(req.method_string()), route.path, ProtoText(req.version()),
              {"Get model " + route.user + "/" + route.model + ":" + route.tag}));
        }
        break;
      }
      case Route::Kind::Redirect:
        answer = PlainAnswer{301, "", "", route.location};
        break;
      case Route::Kind::BadRequest:
        answer = TextAnswer(400, "400 Bad Request");
        break;
      case Route::Kind::Proxy:
      case Route::Kind::NotFound:
        answer = TextAnswer(404, "404 page not found");
        break;
    }
    co_return co_await WriteAnswer(c, request, answer);
  }

  // The previous driver, which requests under way may still hold.
  std::shared_ptr<const void> SwitchTo(unsigned short driverPort, ModelRoute route) {
    auto next = std::make_shared<DriverTarget>(
        [driverPort] { return Upstream::Loopback(driverPort); }, std::move(route), releasedFd_);
    const std::lock_guard lock(mutex_);
    return std::exchange(current_, std::move(next));
  }

 private:
  std::shared_ptr<DriverTarget> Current() const {
    const std::lock_guard lock(mutex_);
    return current_;
  }

  const FrontSettings settings_;
  const int releasedFd_;
  mutable std::mutex mutex_;  // guards current_
  std::shared_ptr<DriverTarget> current_;
  ForwardPolicy policy_;
};

ServerSettings ServerSettingsOf(const FrontSettings& settings) {
  ServerSettings server;
  server.listenAddress = settings.listenAddress;
  server.listenPort = settings.listenPort;
  server.headLimit = settings.headLimit;
  server.shortestLimit = settings.ioLimit;
  server.maxConnections = settings.maxConnections;
  server.threads = settings.threads;
  return server;
}

}  // namespace

struct LocalFront::Impl {
  Impl(const FrontSettings& settings, ModelRoute route)
      : released(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        site(settings, std::move(route), released.get()) {}
  FileDescriptor released;  // outlives every driver target, which write to it
  ServeSite site;
  std::unique_ptr<Server> server;  // declared after the site it serves, destroyed first
};

LocalFront::LocalFront(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalFront::~LocalFront() = default;

Result<std::unique_ptr<LocalFront>> LocalFront::Listen(const FrontSettings& settings,
                                                       ModelRoute route) {
  auto impl = std::make_unique<Impl>(settings, std::move(route));
  if (!impl->released) return Fail("cannot make an event descriptor: " + SystemErrorText(errno));
  auto server = Server::Listen(ServerSettingsOf(settings), impl->site);
  if (!server) return std::unexpected(server.error());
  impl->server = std::move(*server);
  return std::unique_ptr<LocalFront>(new LocalFront(std::move(impl)));
}

unsigned short LocalFront::Port() const { return impl_->server->Port(); }

void LocalFront::Start() { impl_->server->Start(); }

Result<> LocalFront::Shutdown(std::chrono::steady_clock::duration limit) {
  return impl_->server->Shutdown(limit);
}

DriverInUse LocalFront::SwitchDriver(unsigned short driverPort, ModelRoute route) {
  return DriverInUse(impl_->site.SwitchTo(driverPort, std::move(route)));
}

int LocalFront::ReleasedFd() const { return impl_->released.get(); }

bool DriverListens(const FrontSettings& settings) {
  for (const tcp::endpoint& endpoint : ResolveTcp(settings.driverHost, settings.driverPort)) {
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
  for (const tcp::endpoint& endpoint : ResolveTcp(settings.driverHost, settings.driverPort)) {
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
