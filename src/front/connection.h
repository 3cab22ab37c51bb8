// One client connection of a front: it reads each request's head under a short limit, hands the
// request to the front's site (which answers it or forwards it), and at its end drains what the
// client still sends, so that the client reads the answer. Its kept upstream connections and its
// time limits live here.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "front/answer.h"
#include "front/asio.h"
#include "front/limits.h"
#include "front/upstream.h"

namespace nimbo::front {

struct Connection;

/// What a front serves: the requests whose heads its connections have read. The front itself
/// answers a head that is not HTTP (400), too large (431) or framed in a way that cannot be
/// forwarded (400); every other request goes to the site.
class Site {
 public:
  virtual ~Site() = default;
  /// Answers or forwards the request whose head `request` has read. Returns whether the
  /// connection stays open for another request. Runs on the connection's event loop, which it
  /// must never block.
  virtual Task<bool> Serve(Connection& c, RequestParser& request) = 0;
};

/// One client connection. The sockets and buffers are touched only on the thread of the
/// connection's event loop; the front reads the atomics from other threads (the stop, the
/// connection cap, the deadline sweep) and acts by posting CloseIfIdle, CloseIfExpired or
/// CloseIfClientGone to that loop.
struct Connection {
  explicit Connection(ClientSocket socket);

  ClientSocket client;
  beast::flat_buffer clientBuffer;
  std::unique_ptr<char[]> piece;  // the body piece in transit, either way
  std::string head;               // the head of a message sent whole
  std::string clientAddress;      // "host:port", for log lines
  std::string clientIP;           // for X-Forwarded-For
  /// Kept connections to upstreams (`nimbo serve`: its driver; the emulator: a model's driver
  /// and the servers behind its front).
  std::array<UpstreamConnection, 2> upstreams;

  bool drainFirst = false;  // a request was left unread: drain before closing
  bool resetAtEnd = false;  // end with a reset, as the upstream ended the answer's connection
  bool timedOut = false;    // a deadline passed during the current request
  bool clientGone = false;  // the client closed while an upstream was awaited

  /// Waiting for the first byte of the next request: a stop, or a new connection at the cap,
  /// may close it.
  std::atomic<bool> idle{false};
  std::atomic<Clock::rep> idleSince{0};
  /// The front has asked it to close when idle (set by the front, cleared by CloseIfIdle).
  std::atomic<bool> closeRequested{false};
  /// A request is being forwarded: a deadline then ends the upstream side first, so that the
  /// client can still be told (504).
  std::atomic<bool> forwarding{false};
  /// The request is sent and the upstream's answer awaited: a client that closes meanwhile ends
  /// the wait (CloseIfClientGone).
  std::atomic<bool> awaitingUpstream{false};

  /// From now on, the connection is closed once `limit` has passed (see CloseIfExpired).
  void SetDeadline(Clock::duration limit) { SetDeadlineAt(Clock::now() + limit); }
  /// The current request's own limit, from now: its body and its answer must be through by then.
  void SetExchangeLimit(Clock::duration limit);
  /// Within the request's limit, a wait that may take no longer than `limit` (a wait on a client
  /// that may stall), and the end of such a wait.
  void ArmWaitLimit(Clock::duration limit);
  void DisarmWaitLimit() {
    waitLimitArmed_ = false;
    SetDeadlineAt(exchangeEnd_);
  }
  bool Expired(Clock::time_point now) const {
    return now.time_since_epoch().count() >= deadline_.load(std::memory_order_relaxed);
  }
  void SetIdle(bool waiting);

  /// The kept connection to `upstream` when there is one; otherwise a free one, or the one used
  /// least recently, closed.
  UpstreamConnection& UpstreamFor(const Upstream& upstream);
  void CloseUpstreams();

  /// On the connection's thread: when the deadline has passed, closes the upstream connections
  /// and the client's; while a request is being forwarded and its own limit (not a wait on the
  /// client) passed, the client's stays open for the 504 that the forwarding then answers.
  void CloseIfExpired();
  /// On the connection's thread: ends the connection when it still waits for a request.
  void CloseIfIdle();
  /// On the connection's thread: when an upstream's answer is awaited and the client has closed
  /// its side, closes the upstream connections (the wait then ends; nobody is left to answer).
  void CloseIfClientGone();

 private:
  void SetDeadlineAt(Clock::time_point at) {
    deadline_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  }

  Clock::time_point exchangeEnd_ = Clock::time_point::max();
  bool waitLimitArmed_ = false;  // the deadline is that of a wait on the client
  std::uint64_t upstreamUses_ = 0;
  std::array<std::uint64_t, 2> lastUse_{};
  std::atomic<Clock::rep> deadline_{Clock::time_point::max().time_since_epoch().count()};
};

/// What failed on a connection: the system's reason, or the front's own time limit.
std::string FailureReason(const Connection& c, const error_code& ec);

/// Writes an answer of the front's own to the request whose head `parser` holds. Returns whether
/// the connection stays open (the client asked it to, and its request was read whole).
Task<bool> WriteAnswer(Connection& c, RequestParser& parser, const PlainAnswer& answer);

/// Serves the connection's requests through `site` until the client ends it, one of its requests
/// cannot be followed by another, or `stopping` is set; then closes the upstream connections and,
/// when a request was left unread, drains the client's side for a moment. The caller closes the
/// client socket. `headLimit`: how long waiting for a request's head and reading it may take.
Task<void> ServeConnection(Site& site, const std::atomic<bool>& stopping, Clock::duration headLimit,
                           Connection& c);

/// One line on standard error, in one write, with the date and time in front:
/// "2024/05/01 12:00:00 http: proxy error: ...".
void LogLine(const std::string& message);

}  // namespace nimbo::front
