// The emulated servers' listeners: each server on its own address and thread, bound, started and
// stopped together.
#pragma once

#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/error.h"

namespace nimbo::emulator {

/// What may stand in front of a listener's server: it takes the connections on the listener's
/// address and relays to the server, which then listens on 127.0.0.1 and a port of the system's
/// choosing (the REST port's front, rest/rest_front.h).
class ListenerFront {
 public:
  virtual ~ListenerFront() = default;
  /// Binds host:port (0: a free port) and listens; the port. Fails naming the address: "listen
  /// on 127.0.0.1:8080: address already in use".
  virtual Result<int> Bind(const std::string& host, int port) = 0;
  /// Takes the server it relays to, before the server is started: mounts on it what the front
  /// leaves to it.
  virtual void Attach(httplib::Server& server) = 0;
  /// Answers a request that did not come through the front (the server answers nothing else),
  /// before any handler runs; Unhandled for one that did.
  virtual httplib::Server::HandlerResponse RefuseStranger(const httplib::Request& req,
                                                          httplib::Response& res) const = 0;
  /// Starts serving, relaying to the server on 127.0.0.1:internalPort.
  virtual Result<> Start(int internalPort) = 0;
  /// Whether it serves (started, not stopped).
  virtual bool Running() const = 0;
  /// Stops: lets the requests under way finish for a moment, then cuts them.
  virtual void Stop() = 0;
};

struct Listener {
  std::string what;     // as the start line names it: "REST API"
  std::string scheme;   // "http" or "https"
  std::string exposes;  // what other machines reach when it listens beyond loopback
  std::unique_ptr<httplib::Server> server;
  /// When set, it takes the connections on host:port, and the server listens on 127.0.0.1 and
  /// internalPort.
  std::unique_ptr<ListenerFront> front;
  std::string host;
  int port;  // 0 until bound when a free port was asked for
  int internalPort = 0;
  std::thread thread;
  std::atomic<bool> ended{false};  // its listen loop has returned
};

class Listeners {
 public:
  Listeners() = default;
  Listeners(const Listeners&) = delete;
  Listeners& operator=(const Listeners&) = delete;
  /// Stops what is still running.
  ~Listeners() { Stop(); }

  /// Takes a server to listen on host:port (0: a free port) once started, or, with a front, to
  /// answer what the front on host:port relays. Its connections run on a GrowingThreadPool, and
  /// it binds its port alone: a port that is taken is an error. The server's pre-routing handler
  /// is taken for two checks made before any handler runs: with a front, a request that did not
  /// come through it is refused (ListenerFront::RefuseStranger); on a loopback host, a request
  /// whose Host does not name loopback at host:port (NamesLoopback; the front keeps the client's
  /// Host) gets 421 kForeignHostText. Beyond loopback, any Host.
  httplib::Server& Add(std::string what, std::string scheme, std::string exposes,
                       std::unique_ptr<httplib::Server> server, std::string host, int port,
                       std::unique_ptr<ListenerFront> front = nullptr);
  /// Binds every listener's port; fails naming the first that cannot ("cannot start the REST
  /// API: listen on 127.0.0.1:8080: address already in use").
  Result<> Bind();
  /// Starts each listener on a thread of its own and waits until every one accepts connections
  /// (and its front, if it has one, serves); fails when one stops instead.
  Result<> Start();
  /// Stops every listener (its front first) and waits for their threads.
  void Stop();

  const std::vector<std::unique_ptr<Listener>>& all() const { return listeners_; }

 private:
  std::vector<std::unique_ptr<Listener>> listeners_;
};

/// Whether host (a --host value) is an address of this machine's loopback network only.
bool IsLoopbackHost(const std::string& host);

/// Whether the listener answers: its server runs, and its front, if any, serves.
bool Answering(const Listener& listener);

/// Where a program on this machine reaches a listener bound to host and port: "127.0.0.1:8080"
/// for a listener on every address ("0.0.0.0"), "[::1]:8080" for "::", "[fe80::1]:8080" for
/// another IPv6 address, host:port otherwise.
std::string LocalAddressOf(const std::string& host, int port);

}  // namespace nimbo::emulator
