#include "listeners.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "common/loopback_host.h"
#include "common/routes.h"
#include "common/thread_pool.h"
#include "util/os_error.h"

namespace nimbo::emulator {

namespace {

// httplib sets SO_REUSEPORT, which lets a second emulator bind a port that is taken; a taken port
// must fail loudly instead. The listening socket is closed on exec: a `git http-backend` that
// outlived the emulator would otherwise keep its port.
void ListeningSocketOptions(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  fcntl(sock, F_SETFD, fcntl(sock, F_GETFD) | FD_CLOEXEC);
}

// A listener on loopback answers only requests whose Host names loopback at its port, before
// any handler runs or any body is read: a web page on another origin reaches it through the
// user's browser (and through DNS rebinding reads the answers), but its Host then names the
// page's own host.
httplib::Server::HandlerResponse RefuseForeignHost(const Listener& listener,
                                                   const httplib::Request& req,
                                                   httplib::Response& res) {
  const int defaultPort = listener.scheme == "https" ? 443 : 80;
  if (NamesLoopback(req.get_header_value("Host"), listener.port, defaultPort)) {
    return httplib::Server::HandlerResponse::Unhandled;
  }
  res.status = kForeignHostStatus;
  // The body of the request, if any, is never read: the connection ends with the answer.
  res.set_header("Connection", "close");
  res.set_content(std::string(kForeignHostText), "text/plain; charset=utf-8");
  return httplib::Server::HandlerResponse::Handled;
}

}  // namespace

httplib::Server& Listeners::Add(std::string what, std::string scheme, std::string exposes,
                                std::unique_ptr<httplib::Server> server, std::string host, int port,
                                std::unique_ptr<ListenerFront> front) {
  server->set_socket_options(ListeningSocketOptions);
  // httplib writes an answer's header and body apart: with Nagle's algorithm the body would wait
  // for the client's delayed acknowledgement of the header (up to 40 ms on a kept connection).
  server->set_tcp_nodelay(true);
  // httplib's own default closes a kept connection after 5 requests; nginx keeps it for 1000.
  server->set_keep_alive_max_count(1000);
  server->new_task_queue = [] { return new GrowingThreadPool(); };
  if (front) front->Attach(*server);
  auto listener = std::make_unique<Listener>();
  listener->what = std::move(what);
  listener->scheme = std::move(scheme);
  listener->exposes = std::move(exposes);
  listener->server = std::move(server);
  listener->front = std::move(front);
  listener->host = std::move(host);
  listener->port = port;
  // Beyond loopback, any Host: other machines name it as they will (the warning says so).
  const bool loopbackOnly = IsLoopbackHost(listener->host);
  if (listener->front || loopbackOnly) {
    listener->server->set_pre_routing_handler(
        [l = listener.get(), loopbackOnly](const httplib::Request& req, httplib::Response& res) {
          if (l->front &&
              l->front->RefuseStranger(req, res) == httplib::Server::HandlerResponse::Handled) {
            return httplib::Server::HandlerResponse::Handled;
          }
          // Behind a front, l->port is the front's: the Host the client sent names it.
          if (loopbackOnly) return RefuseForeignHost(*l, req, res);
          return httplib::Server::HandlerResponse::Unhandled;
        });
  }
  listeners_.push_back(std::move(listener));
  return *listeners_.back()->server;
}

Result<> Listeners::Bind() {
  for (auto& l : listeners_) {
    if (l->front) {
      Result<int> port = l->front->Bind(l->host, l->port);
      if (!port) return Fail("cannot start the " + l->what + ": " + port.error().message);
      l->port = *port;
      l->internalPort = l->server->bind_to_any_port("127.0.0.1");
      if (l->internalPort <= 0) {
        return Fail("cannot start the " + l->what + ": " +
                    PathError("listen on", "127.0.0.1:0", errno));
      }
      continue;
    }
    bool bound;
    if (l->port == 0) {
      const int port = l->server->bind_to_any_port(l->host);
      bound = port > 0;
      if (bound) l->port = port;
    } else {
      bound = l->server->bind_to_port(l->host, l->port);
    }
    if (!bound) {
      const int err = errno;
      return Fail("cannot start the " + l->what + ": " +
                  PathError("listen on", l->host + ":" + std::to_string(l->port), err));
    }
  }
  return {};
}

Result<> Listeners::Start() {
  for (auto& l : listeners_) {
    Listener* listener = l.get();
    listener->thread = std::thread([listener] {
      listener->server->listen_after_bind();
      listener->ended = true;
    });
  }
  for (auto& l : listeners_) {
    while (!l->server->is_running()) {
      if (l->ended) return Fail("the " + l->what + " stopped as it started");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (l->front) {
      if (Result<> started = l->front->Start(l->internalPort); !started) {
        return Fail("cannot start the " + l->what + ": " + started.error().message);
      }
    }
  }
  return {};
}

void Listeners::Stop() {
  // The fronts first: what they relay finishes while the servers still answer.
  for (auto& l : listeners_) {
    if (l->front) l->front->Stop();
  }
  for (auto& l : listeners_) l->server->stop();
  for (auto& l : listeners_) {
    if (l->thread.joinable()) l->thread.join();
  }
}

std::string LocalAddressOf(const std::string& host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  if (host.empty() || host == "0.0.0.0") return "127.0.0.1" + suffix;
  if (host == "::" || host == "[::]") return "[::1]" + suffix;
  if (host.find(':') != std::string::npos && !host.starts_with("["))
    return "[" + host + "]" + suffix;
  return host + suffix;
}

bool Answering(const Listener& listener) {
  return !listener.ended && listener.server->is_running() &&
         (!listener.front || listener.front->Running());
}

bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || IsLoopbackAddress(host);
}

}  // namespace nimbo::emulator
