#include "rest/rest_front.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/answers.h"
#include "common/bearer.h"
#include "common/faults.h"
#include "common/front_peers.h"
#include "common/loopback_host.h"
#include "front/server.h"
#include "serve/routes.h"
#include "util/encoding.h"
#include "util/file_descriptor.h"
#include "util/os_error.h"

namespace nimbo::emulator {

namespace {

using front::Clock;
using front::Connection;
using front::RequestParser;
using front::StdView;
using front::Task;
namespace http = front::http;

// How long the front waits on a client within a relayed request (its body arriving, the answer
// being taken): the servers behind take their time (a followed log waits for lines), a client
// may not.
constexpr auto kClientWaitLimit = std::chrono::seconds(60);
// How long the front keeps using an idle connection to the servers behind it: below their
// keep-alive limit (httplib's, 5 s).
constexpr auto kServersIdleLimit = std::chrono::seconds(4);
// How long the requests under way may go on at the emulator's stop.
constexpr auto kStopGrace = std::chrono::seconds(1);

PlainAnswer Text(int status, std::string text) {
  return PlainAnswer{status, "text/plain; charset=utf-8", std::move(text), ""};
}

// The prediction route on the servers behind the front, for the predictions that a fault armed
// on the REST API's listener takes (FaultSwitch::Armed): there the route's token check runs,
// then the fault answers, as on every other route. One that no fault takes any more (its count
// ran out meanwhile) is refused.
class PredictionFaults {
 public:
  explicit PredictionFaults(Store& store) : store_(store) {}

  static std::span<const Route<PredictionFaults>> Routes() {
    static constexpr std::string_view kPattern = "/model/[^/]+/[^/]+/[^/]+(/.*)?";
    static constexpr Route<PredictionFaults> kRoutes[] = {
        {.method = Method::kPost,
         .path = "/model/USER/NAME/TAG[/PATH]",
         .pattern = kPattern,
         .help = "a prediction a fault takes",
         .reader = &PredictionFaults::Post},
        {.method = Method::kGet,
         .path = "/model/USER/NAME/TAG[/PATH]",
         .pattern = kPattern,
         .help = "the same for GET",
         .handler = &PredictionFaults::Get},
    };
    return kRoutes;
  }

  bool Admit(const Route<PredictionFaults>&, const httplib::Request& req, httplib::Response& res) {
    Result<std::optional<PredictionTarget>> target = ParsePredictionTarget(req.target);
    if (!target || !*target) {
      AnswerText(res, 404, "the path does not name a model");
      return false;
    }
    return AdmitUser(store_, (*target)->user, req, res);
  }

 private:
  void Get(const httplib::Request&, httplib::Response& res) { Spent(res); }
  void Post(const httplib::Request&, httplib::Response& res,
            const httplib::ContentReader& content) {
    content([](const char*, std::size_t) { return true; });
    Spent(res);
  }
  static void Spent(httplib::Response& res) {
    AnswerText(res, 503, "the fault armed for this prediction is spent; try again");
  }

  Store& store_;
};

// What the REST port serves: the Host check, the prediction route, and the relay of the rest.
class RestSite final : public front::Site {
 public:
  RestSite(PredictionForwarding& predictions, std::shared_ptr<FaultSwitch> faults,
           bool loopbackOnly, int port, unsigned short internalPort)
      : predictions_(predictions),
        faults_(std::move(faults)),
        loopbackOnly_(loopbackOnly),
        port_(port),
        servers_(front::Upstream::Loopback(internalPort)) {
    servers_.observer = &FrontPeers::Instance();
    // httplib closes a connection idle for 5 s (its keep-alive limit): the front stops using one
    // sooner, so that a request never goes out on a connection that is being closed.
    servers_.idleLimit = kServersIdleLimit;
    // The servers behind see the request as it was sent, credentials included; the client's
    // address they learn from the front (FrontPeers), not from a header a client could write.
    relay_.headers = {front::AuthorizationRule::kPass, false};
    relay_.upstreamName = "the REST API";
    relay_.failureAnswer = [](const front::ForwardFailure& failure) {
      return Text(failure.status, "the emulator's REST API did not answer: " + failure.cause);
    };
    relay_.mirrorEnds = true;
    relay_.clientWaitLimit = kClientWaitLimit;
  }

  Task<bool> Serve(Connection& c, RequestParser& request) override {
    const auto& req = request.get();
    if (loopbackOnly_ && (req.count(http::field::host) != 1 ||
                          !NamesLoopback(StdView(req[http::field::host]), port_, 80))) {
      const PlainAnswer misdirected = Text(kForeignHostStatus, std::string(kForeignHostText));
      co_return co_await front::WriteAnswer(c, request, misdirected);
    }
    if (req.method() == http::verb::get || req.method() == http::verb::post) {
      Result<std::optional<PredictionTarget>> prediction =
          ParsePredictionTarget(StdView(req.target()));
      if (!prediction) {
        const PlainAnswer badRequest = Text(400, prediction.error().message);
        co_return co_await front::WriteAnswer(c, request, badRequest);
      }
      if (*prediction && !FaultArmed(req)) {
        co_return co_await predictions_.Serve(c, request, **prediction);
      }
    }
    c.SetExchangeLimit(Clock::duration::max());
    const std::string target(StdView(req.target()));
    co_return co_await front::Forward(c, request, servers_, target, relay_);
  }

 private:
  // Whether a test's fault takes the request: then the servers behind answer it.
  bool FaultArmed(const front::http::request_header<>& req) const {
    if (!faults_) return false;
    const std::string_view target = StdView(req.target());
    const std::optional<std::string> path = DecodePercent(target.substr(0, target.find('?')));
    return path && faults_->Armed(StdView(req.method_string()), *path);
  }

  PredictionForwarding& predictions_;
  const std::shared_ptr<FaultSwitch> faults_;
  const bool loopbackOnly_;
  const int port_;
  front::Upstream servers_;
  front::ForwardPolicy relay_;
};

// The port of the socket's own end.
int LocalPort(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

}  // namespace

struct RestFront::Impl {
  Impl(Store& store, const Deployments& deployments, PredictionLimits limits)
      : predictions(store, deployments, limits), faultRoute(store), limits(limits) {}

  PredictionForwarding predictions;
  PredictionFaults faultRoute;
  std::shared_ptr<FaultSwitch> faults;  // the fault switch of the servers behind
  const PredictionLimits limits;
  FileDescriptor listening;
  bool loopbackOnly = true;
  int port = 0;
  std::unique_ptr<RestSite> site;
  std::unique_ptr<front::Server> server;  // made last, gone first: it serves the site
};

RestFront::RestFront(Store& store, const Deployments& deployments, PredictionLimits limits)
    : impl_(std::make_unique<Impl>(store, deployments, limits)) {}

RestFront::~RestFront() { Stop(); }

Result<int> RestFront::Bind(const std::string& host, int port) {
  const std::string where = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int err = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
      err != 0) {
    return Fail("listen on " + where + ": " + ::gai_strerror(err));
  }
  int failure = EADDRNOTAVAIL;
  // The first address that takes the port, as the other listeners bind theirs.
  for (const addrinfo* at = found; at != nullptr && !impl_->listening; at = at->ai_next) {
    FileDescriptor fd(::socket(at->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
      failure = errno;
      continue;
    }
    // SO_REUSEADDR only: a port another server holds is refused.
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd.get(), at->ai_addr, at->ai_addrlen) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
      failure = errno;
      continue;
    }
    impl_->listening = std::move(fd);
  }
  ::freeaddrinfo(found);
  if (!impl_->listening) return Fail(PathError("listen on", where, failure));
  impl_->loopbackOnly = IsLoopbackHost(host);
  impl_->port = LocalPort(impl_->listening.get());
  return impl_->port;
}

void RestFront::Attach(httplib::Server& server) {
  impl_->faults = FaultSwitchOf(server);
  MountRoutes(server, impl_->faultRoute, PredictionFaults::Routes(), &PredictionFaults::Admit);
}

httplib::Server::HandlerResponse RestFront::RefuseStranger(const httplib::Request& req,
                                                           httplib::Response& res) const {
  if (ThroughFront(req)) return httplib::Server::HandlerResponse::Unhandled;
  res.status = 403;
  res.set_content("this port answers the REST port's front only", "text/plain; charset=utf-8");
  return httplib::Server::HandlerResponse::Handled;
}

Result<> RestFront::Start(int internalPort) {
  impl_->site = std::make_unique<RestSite>(impl_->predictions, impl_->faults, impl_->loopbackOnly,
                                           impl_->port, static_cast<unsigned short>(internalPort));
  front::ServerSettings settings;
  settings.shortestLimit = std::min<Clock::duration>(impl_->limits.timeLimit, kClientWaitLimit);
  auto server = front::Server::Adopt(std::move(impl_->listening), settings, *impl_->site);
  if (!server) return std::unexpected(server.error());
  impl_->server = std::move(*server);
  impl_->server->Start();
  return {};
}

bool RestFront::Running() const { return impl_->server && impl_->server->Running(); }

void RestFront::Stop() {
  if (!impl_->server) return;
  (void)impl_->server->Shutdown(kStopGrace);
  impl_->server->Halt();
  // The look-ups under way end with their results queued on the stopped loops, which go next.
  impl_->predictions.StopLookups();
  impl_->server.reset();
}

}  // namespace nimbo::emulator
