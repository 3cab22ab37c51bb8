#include "front/upstream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cerrno>
#include <utility>

#include "util/text.h"

namespace nimbo::front {

std::vector<tcp::endpoint> ResolveTcp(const std::string& host, unsigned short port) {
  std::vector<tcp::endpoint> found;
  asio::io_context context;
  tcp::resolver resolver(context);
  error_code ec;
  auto results = resolver.resolve(host, std::to_string(port), ec);
  if (!ec) {
    for (const auto& entry : results) found.push_back(entry.endpoint());
  }
  if (found.empty()) found.emplace_back(asio::ip::address_v4::loopback(), port);
  return found;
}

Upstream Upstream::Tcp(const std::string& host, unsigned short port,
                       const std::vector<tcp::endpoint>& found) {
  std::vector<UpstreamEndpoint> endpoints;
  std::vector<std::string> dialTexts;
  for (const tcp::endpoint& endpoint : found) {
    endpoints.emplace_back(endpoint);
    dialTexts.push_back("dial tcp " + EndpointText(endpoint));
  }
  const std::string hostPort = host + ":" + std::to_string(port);
  return Upstream("tcp " + hostPort, hostPort, std::move(endpoints), std::move(dialTexts), true);
}

Upstream Upstream::Loopback(unsigned short port) {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  const std::string hostPort = EndpointText(endpoint);
  return Upstream("tcp " + hostPort, hostPort, {UpstreamEndpoint(endpoint)},
                  {"dial tcp " + hostPort}, true);
}

Upstream Upstream::Unix(const std::string& path) {
  // A Unix socket names no host; "localhost" is what HTTP servers on one expect.
  return Upstream("unix " + path, "localhost",
                  {UpstreamEndpoint(asio::local::stream_protocol::endpoint(path))},
                  {"dial unix " + path}, false);
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  std::string address = endpoint.address().to_string();
  if (endpoint.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(endpoint.port());
}

Task<std::string> UpstreamConnection::Connect(Upstream& upstream, std::string_view clientIP) {
  Close();
  std::string failure;
  const std::size_t count = upstream.endpoints().size();
  const std::size_t first = upstream.Preferred();
  for (std::size_t i = 0; i < count; ++i) {
    error_code ec;
    const std::size_t index = (first + i) % count;
    const UpstreamEndpoint& endpoint = upstream.endpoints()[index];
    // Opened here rather than by Asio: closed on exec (no child the process starts inherits it)
    // and non-blocking from the start.
    const int fd =
        ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK,
                 endpoint.protocol().protocol());
    if (fd < 0) {
      ec = error_code(errno, boost::system::system_category());
    } else {
      socket.assign(endpoint.protocol(), fd, ec);
      if (ec) ::close(fd);
    }
    if (!ec && upstream.tcp()) {
      // Small requests go out at once rather than wait for an acknowledgement.
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    if (!ec) co_await socket.async_connect(endpoint, Into(ec));
    if (!ec) socket.non_blocking(true, ec);
    if (!ec) {
      upstream.Prefer(index);
      buffer.clear();
      key_ = upstream.key();
      observer_ = upstream.observer;
      if (observer_ != nullptr) observer_->Opened(socket, clientIP);
      co_return std::string();
    }
    failure = upstream.DialText(index) + ": connect: " + LowerFirstLetter(ec.message());
    socket.close(ec);
  }
  co_return failure;
}

namespace {

// How long a connection that an observer watches may linger, half closed, for its upstream to
// close its end.
constexpr auto kLingerLimit = std::chrono::seconds(5);

// Ends a watched connection: no more is sent, and whatever the upstream still sends is read and
// dropped until it closes its end (or the limit passes); only then is the observer told, and the
// connection closed. The upstream thus handles what it was sent (a body cut short, its client
// gone) while the connection is still the observer's: its address is held by this socket and
// cannot be taken by another.
Task<void> Linger(UpstreamSocket socket, UpstreamObserver* observer) {
  error_code ec;
  socket.shutdown(asio::socket_base::shutdown_send, ec);
  Timer limit(socket.get_executor());
  limit.expires_after(kLingerLimit);
  // On a cancel the handler runs after this frame may have gone: it then touches nothing.
  limit.async_wait([&socket](error_code expired) {
    if (!expired) socket.cancel();
  });
  std::array<char, 4096> sink;
  while (!ec) co_await socket.async_read_some(asio::buffer(sink), Into(ec));
  limit.cancel();
  observer->Closing(socket);
  socket.close(ec);
}

}  // namespace

void UpstreamConnection::Close() {
  if (!socket.is_open()) return;
  UpstreamObserver* observer = std::exchange(observer_, nullptr);
  if (observer != nullptr) {
    const Executor executor = socket.get_executor();
    asio::co_spawn(executor, Linger(std::move(socket), observer), asio::detached);
    return;
  }
  error_code ec;
  socket.close(ec);
}

bool UpstreamConnection::ClosedByPeer() {
  // Bytes an upstream sends unasked make the connection as useless as a close.
  return PeekPeer(socket.native_handle()) != PeerState::kQuiet;
}

PeerState PeekPeer(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return PeerState::kSentData;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return PeerState::kQuiet;
  }
  return PeerState::kClosed;
}

}  // namespace nimbo::front
