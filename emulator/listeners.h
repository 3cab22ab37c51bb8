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

struct Listener {
  std::string what;     // as the start line names it: "REST API"
  std::string scheme;   // "http" or "https"
  std::string exposes;  // what other machines reach when it listens beyond loopback
  std::unique_ptr<httplib::Server> server;
  std::string host;
  int port;  // 0 until bound when a free port was asked for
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

  /// Takes a server to listen on host:port (0: a free port) once started. Its connections run on
  /// a GrowingThreadPool, and it binds its port alone: a port that is taken is an error. On a
  /// loopback host it answers only requests whose Host names loopback at its port (NamesLoopback;
  /// others get 421 kForeignHostText before any handler runs); beyond loopback, any Host. The
  /// server's pre-routing handler is taken for this.
  httplib::Server& Add(std::string what, std::string scheme, std::string exposes,
                       std::unique_ptr<httplib::Server> server, std::string host, int port);
  /// Binds every listener's port; fails naming the first that cannot ("cannot start the REST
  /// API: listen on 127.0.0.1:8080: address already in use").
  Result<> Bind();
  /// Starts each listener on a thread of its own and waits until every one accepts connections;
  /// fails when one stops instead.
  Result<> Start();
  /// Stops every listener and waits for their threads.
  void Stop();

  const std::vector<std::unique_ptr<Listener>>& all() const { return listeners_; }

 private:
  std::vector<std::unique_ptr<Listener>> listeners_;
};

/// Whether host (a --host value) is an address of this machine's loopback network only.
bool IsLoopbackHost(const std::string& host);

/// Where a program on this machine reaches a listener bound to host and port: "127.0.0.1:8080"
/// for a listener on every address ("0.0.0.0"), "[::1]:8080" for "::", "[fe80::1]:8080" for
/// another IPv6 address, host:port otherwise.
std::string LocalAddressOf(const std::string& host, int port);

}  // namespace nimbo::emulator
