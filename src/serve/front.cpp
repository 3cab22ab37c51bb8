#include "serve/front.h"

#include <poll.h>
#include <sys/socket.h>

#include "cli/console.h"
#include "front/forward.h"
#include "front/server.h"

namespace nimbo {

using namespace front;

namespace {

std::string ProtoText(unsigned version) {
  return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

// What the local front serves: the model route, the clean-path redirect and the router's other
// answers itself; the prediction route by forwarding to the driver.
class ServeSite final : public Site {
 public:
  ServeSite(const FrontSettings& settings, ModelRoute route)
      : settings_(settings),
        route_(std::move(route)),
        driver_(Upstream::Tcp(settings.driverHost, settings.driverPort,
                              ResolveTcp(settings.driverHost, settings.driverPort))) {
    // The served model sees the request as its client sent it, credentials included.
    policy_.headers = {AuthorizationRule::kPass, true};
    policy_.upstreamName = "driver";
    policy_.markerName = kProxyMarkerHeader;
    policy_.markerValue = kProxyMarkerValue;
    policy_.logFailures = true;  // a 502 or 504 has an empty body; the log line says why
  }

  Task<bool> Serve(Connection& c, RequestParser& request) override {
    const auto& req = request.get();
    const Route route = MatchRoute(StdView(req.method_string()), StdView(req.target()));
    if (route.kind == Route::Kind::Proxy) {
      c.SetExchangeLimit(settings_.ioLimit);
      co_return co_await Forward(c, request, driver_, route.upstreamTarget, policy_);
    }
    PlainAnswer answer;
    switch (route.kind) {
      case Route::Kind::ModelAnswer: {
        bool matched = false;
        answer = AnswerModelRoute(route_, route.user, route.model, route.tag, matched);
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

  const FrontSettings& settings() const { return settings_; }

 private:
  const FrontSettings settings_;
  const ModelRoute route_;
  Upstream driver_;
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
  Impl(const FrontSettings& settings, ModelRoute route) : site(settings, std::move(route)) {}
  ServeSite site;
  std::unique_ptr<Server> server;  // declared after the site it serves, destroyed first
};

LocalFront::LocalFront(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalFront::~LocalFront() = default;

Result<std::unique_ptr<LocalFront>> LocalFront::Listen(const FrontSettings& settings,
                                                       ModelRoute route) {
  auto impl = std::make_unique<Impl>(settings, std::move(route));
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
