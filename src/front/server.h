// A front: an HTTP/1.1 server on Boost.Beast and Asio coroutines, one event loop per core, that
// hands each request to its site (which answers it or forwards it, see forward.h). It keeps a
// cap on connections, the time limits of every connection (one sweep over their deadlines
// rather than a timer per operation), and stops gracefully. `nimbo serve` and the emulator's
// REST port run one each.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "front/connection.h"
#include "util/error.h"
#include "util/file_descriptor.h"

namespace nimbo::front {

struct ServerSettings {
  std::string listenAddress = "0.0.0.0";
  unsigned short listenPort = 8081;
  /// How long a connection may wait for the head of its next request (its start line and
  /// headers) and read it, idle keep-alive time included: a client that sends no request, or
  /// sends its head byte by byte, holds its connection no longer.
  Clock::duration headLimit = kDefaultHeadLimit;
  /// The shortest time limit the site gives a request: the deadlines are looked at often enough
  /// to keep it within an eighth (at most once every 10 ms, at least once a second).
  Clock::duration shortestLimit = kDefaultExchangeLimit;
  /// The most connections served at once; 0: as many as the open-file limit leaves room for
  /// (three descriptors each). At the cap, the connection idle the longest makes room for a new
  /// one; when none is idle, new connections wait in the listen queue.
  std::size_t maxConnections = 0;
  unsigned threads = 0;  // event loops; 0: one per core
};

class Server {
 public:
  /// Binds settings.listenAddress and listenPort and listens (SO_REUSEADDR only: a port another
  /// program holds is refused). Fails with "listen tcp 0.0.0.0:8081: bind: address already in
  /// use" and the like. Serves nothing until Start().
  static Result<std::unique_ptr<Server>> Listen(const ServerSettings& settings, Site& site);
  /// The same on a TCP socket that already listens (settings' address and port unused).
  static Result<std::unique_ptr<Server>> Adopt(FileDescriptor listening,
                                               const ServerSettings& settings, Site& site);
  /// Stops serving at once (in-flight requests are cut) and waits for its threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// The port it listens on (the one asked for, or the one the system chose for port 0).
  unsigned short Port() const;
  /// Starts the event loops on threads of their own. Call it with the stop signals blocked: the
  /// threads inherit the signal mask.
  void Start();
  /// Whether its event loops run (started, not yet stopped).
  bool Running() const;
  /// Graceful stop: stops listening, closes idle connections, lets running requests finish and
  /// then closes their connections. Fails with "context deadline exceeded" when they are not all
  /// done within `limit`.
  Result<> Shutdown(Clock::duration limit);
  /// Stops the event loops at once and waits for their threads; what is left of the connections
  /// goes when the server is destroyed. (A site that runs work on a pool joins it in between:
  /// front/blocking.h.)
  void Halt();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbo::front
