/*
 * Keeps a map from a connection's two ports to a client address, filled from the connecting end
 * and read from the accepting end. Opened and Closing read the pair off the socket, own port
 * first; ClientOf gets the same pair as a handler sees it, remote port first, so both ends form
 * one key. Closing must run while the socket is still connected, because it reads the ports again.
 */
#include "common/front_peers.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace nimbo::emulator {

namespace {

// The IPv4 port of a socket's own end (getsockname) or its peer's (getpeername); 0 for any
// other socket.
template <class Name>
int PortOf(int fd, Name name) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (name(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      address.sin_family != AF_INET) {
    return 0;
  }
  return ntohs(address.sin_port);
}

std::pair<int, int> PortsOf(front::UpstreamSocket& socket) {
  const int fd = socket.native_handle();
  return {PortOf(fd, ::getsockname), PortOf(fd, ::getpeername)};
}

}  // namespace

FrontPeers& FrontPeers::Instance() {
  static FrontPeers peers;
  return peers;
}

void FrontPeers::Opened(front::UpstreamSocket& socket, std::string_view clientIP) {
  const std::pair<int, int> ports = PortsOf(socket);
  // A port of 0 means the socket gave no IPv4 address, so there is no usable key.
  if (ports.first == 0 || ports.second == 0) return;
  std::lock_guard lock(mu_);
  clients_[ports] = std::string(clientIP);
}

void FrontPeers::Closing(front::UpstreamSocket& socket) {
  const std::pair<int, int> ports = PortsOf(socket);
  std::lock_guard lock(mu_);
  clients_.erase(ports);
}

std::optional<std::string> FrontPeers::ClientOf(std::string_view remoteAddress, int remotePort,
                                                int localPort) const {
  if (remoteAddress != "127.0.0.1") return std::nullopt;
  std::lock_guard lock(mu_);
  const auto found = clients_.find({remotePort, localPort});
  // An unregistered pair gives nothing, on which ClientAddress falls back to the peer's own
  // address.
  if (found == clients_.end()) return std::nullopt;
  return found->second;
}

bool ThroughFront(const httplib::Request& req) {
  return FrontPeers::Instance()
      .ClientOf(req.remote_addr, req.remote_port, req.local_port)
      .has_value();
}

std::string ClientAddress(const httplib::Request& req) {
  return FrontPeers::Instance()
      .ClientOf(req.remote_addr, req.remote_port, req.local_port)
      .value_or(req.remote_addr);
}

}  // namespace nimbo::emulator
