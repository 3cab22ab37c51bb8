// One client connection of the local front: it reads each request's head under a short limit,
// answers the front's own routes, hands inference requests to the forwarding, and at its end
// drains what the client still sends so that the client reads the answer.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "serve/front.h"
#include "serve/front_io.h"
#include "serve/routes.h"

namespace nimbo::front {

/// What every connection of one front reads. Complete before the first connection; afterwards
/// only `preferredEndpoint` and `stopping` change.
struct FrontState {
  FrontSettings settings;
  ModelRoute route;
  std::vector<tcp::endpoint> driverEndpoints;     // the driver's addresses, in the resolver's order
  std::atomic<std::size_t> preferredEndpoint{0};  // the one that answered last
  std::atomic<bool> stopping{false};              // a graceful stop has begun
};

/// One client connection, with its own keep-alive connection to the driver. The sockets and
/// buffers are touched only on the thread of the connection's event loop; the front reads the
/// atomics from other threads (the stop, the connection cap, the deadline sweep) and acts by
/// posting CloseIfIdle or CloseIfExpired to that loop.
struct Connection {
  explicit Connection(Socket socket)
      : client(std::move(socket)), driver(client.get_executor()), piece(new char[kBodyPiece]) {}

  Socket client;
  Socket driver;
  beast::flat_buffer clientBuffer;
  beast::flat_buffer driverBuffer;
  std::unique_ptr<char[]> piece;  // the body piece in transit, either way
  std::string head;               // the head of a message sent whole
  std::string clientAddress;      // "host:port", for the log line
  std::string clientIP;           // for X-Forwarded-For
  bool drainFirst = false;        // a request was left unread: drain before closing
  bool timedOut = false;          // the deadline closed the sockets

  /// Waiting for the first byte of the next request: a stop, or a new connection at the cap,
  /// may close it.
  std::atomic<bool> idle{false};
  std::atomic<Clock::rep> idleSince{0};
  /// The front has asked it to close when idle (set by the front, cleared by CloseIfIdle).
  std::atomic<bool> closeRequested{false};

  /// From now on, the connection is closed once `limit` has passed.
  void SetDeadline(Clock::duration limit) {
    deadline_.store((Clock::now() + limit).time_since_epoch().count(), std::memory_order_relaxed);
  }
  bool Expired(Clock::time_point now) const {
    return now.time_since_epoch().count() >= deadline_.load(std::memory_order_relaxed);
  }
  void SetIdle(bool waiting) {
    if (waiting)
      idleSince.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    idle.store(waiting, std::memory_order_relaxed);
  }

  /// On the connection's thread: closes both sockets when the deadline has passed; the pending
  /// operation fails and the connection ends ("i/o timeout" in a log line).
  void CloseIfExpired();
  /// On the connection's thread: ends the connection when it still waits for a request.
  void CloseIfIdle();

 private:
  std::atomic<Clock::rep> deadline_{Clock::time_point::max().time_since_epoch().count()};
};

/// What failed on a connection: the system's reason, or the front's own time limit.
std::string FailureReason(const Connection& c, const error_code& ec);

/// Serves the connection's requests until the client ends it, one of its requests cannot be
/// followed by another, or the front stops; then closes the driver connection and, when a
/// request was left unread, drains the client's side for a moment. The caller closes the
/// client socket.
Task<void> ServeConnection(FrontState& f, Connection& c);

/// Writes an answer of the front's own to the request whose head `parser` holds. Returns whether
/// the connection stays open.
Task<bool> WriteAnswer(Connection& c, RequestParser& parser, const PlainAnswer& answer,
                       bool proxyMarker);

}  // namespace nimbo::front
