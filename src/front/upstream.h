// Where the front forwards requests (an upstream: a TCP address or a Unix socket) and the
// keep-alive connections it holds to one.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "front/asio.h"

namespace nimbo::front {

class UpstreamConnection;

/// Told when a connection to an upstream is made and before one is closed: the emulator's front
/// keeps, for the servers behind it, which client each of its connections carries requests for.
class UpstreamObserver {
 public:
  virtual ~UpstreamObserver() = default;
  virtual void Opened(UpstreamSocket& socket, std::string_view clientIP) = 0;
  virtual void Closing(UpstreamSocket& socket) = 0;
};

/// An upstream: the addresses a connection to it is tried on, in order, starting from the one
/// that answered last (a name like localhost resolves to ::1 and 127.0.0.1, and a driver listens
/// on one of them). Neither copied nor moved: its connections name it by its key.
class Upstream {
 public:
  /// `host` and `port`, at `endpoints` (ResolveTcp).
  static Upstream Tcp(const std::string& host, unsigned short port,
                      const std::vector<tcp::endpoint>& endpoints);
  /// 127.0.0.1:port.
  static Upstream Loopback(unsigned short port);
  /// The Unix socket at `path`.
  static Upstream Unix(const std::string& path);

  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  /// Tells whose connection a kept one is: "tcp localhost:5900", "unix /run/x.sock".
  const std::string& key() const { return key_; }
  /// The Host header of a request that names none.
  const std::string& host() const { return host_; }
  const std::vector<UpstreamEndpoint>& endpoints() const { return endpoints_; }
  /// Whether its connections are TCP (they then send small messages at once: no Nagle).
  bool tcp() const { return tcp_; }

  UpstreamObserver* observer = nullptr;
  /// How long a kept connection may have been idle and still carry a request: set below the
  /// upstream's own keep-alive limit, so that the upstream never closes a connection just as a
  /// request goes out on it.
  Clock::duration idleLimit = Clock::duration::max();

  /// The index of the endpoint to try first; which one answered last.
  std::size_t Preferred() const { return preferred_.load(std::memory_order_relaxed); }
  void Prefer(std::size_t index) { preferred_.store(index, std::memory_order_relaxed); }

  /// How a connection attempt to endpoint `index` is named in a failure: "dial tcp
  /// 127.0.0.1:5900", "dial unix /run/x.sock".
  const std::string& DialText(std::size_t index) const { return dialTexts_[index]; }

 private:
  Upstream(std::string key, std::string host, std::vector<UpstreamEndpoint> endpoints,
           std::vector<std::string> dialTexts, bool tcp)
      : key_(std::move(key)),
        host_(std::move(host)),
        endpoints_(std::move(endpoints)),
        dialTexts_(std::move(dialTexts)),
        tcp_(tcp) {}

  std::string key_;
  std::string host_;
  std::vector<UpstreamEndpoint> endpoints_;
  std::vector<std::string> dialTexts_;
  bool tcp_;
  std::atomic<std::size_t> preferred_{0};
};

/// "127.0.0.1:8081", "[::1]:8081".
std::string EndpointText(const tcp::endpoint& endpoint);

/// What the peer of a connected socket has done, seen without waiting: nothing yet, sent bytes
/// that are still unread, or closed (or reset) the connection.
enum class PeerState { kQuiet, kSentData, kClosed };
PeerState PeekPeer(int fd);

/// The addresses of `host` and `port`, in the resolver's order; 127.0.0.1 when it finds none.
std::vector<tcp::endpoint> ResolveTcp(const std::string& host, unsigned short port);

/// A connection of a client connection to an upstream, kept between requests while the upstream
/// keeps it. Touched only on its event loop's thread.
class UpstreamConnection {
 public:
  explicit UpstreamConnection(const Executor& executor) : socket(executor) {}

  UpstreamSocket socket;
  beast::flat_buffer buffer;    // what was read of it and not yet used
  Clock::time_point idleSince;  // when its last exchange ended

  /// Whether it is open to `upstream`.
  bool OpenTo(const Upstream& upstream) const { return socket.is_open() && key_ == upstream.key(); }
  /// Connects it to `upstream` (closing what it held), trying the upstream's addresses from the
  /// one that answered last. Returns the failure's text ("dial tcp 127.0.0.1:5900: connect:
  /// connection refused"), empty on success.
  Task<std::string> Connect(Upstream& upstream, std::string_view clientIP);
  /// Closes it; nothing when it is closed. One that an observer watches lingers half closed
  /// until its upstream closes its end (for a few seconds at most), and the observer is told
  /// just before it closes: meanwhile this object is free for a new connection.
  void Close();
  /// Whether a kept connection was closed by the upstream meanwhile (or holds something it was
  /// never asked for), seen without waiting.
  bool ClosedByPeer();

 private:
  std::string key_;
  UpstreamObserver* observer_ = nullptr;
};

}  // namespace nimbo::front
