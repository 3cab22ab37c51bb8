// Who is behind each connection that the REST port's front holds to the servers behind it. The
// front takes every request on the REST port and relays all but predictions to the cpp-httplib
// servers (the REST API, the Git hosting, the asset storage) on an internal listener: 127.0.0.1
// and a port of the system's choosing. Their handlers then see the front as their peer, so the
// front registers each of its connections there, by its two ports, with the address of the
// client whose requests it carries: the handlers ask ClientAddress and see the client (the
// control routes answer loopback clients only), and the internal listener answers nothing but
// the front's connections. No other process can be on such a connection: while the front holds
// it, the kernel gives nobody else its address and port.
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "front/upstream.h"

namespace nimbo::emulator {

class FrontPeers final : public front::UpstreamObserver {
 public:
  /// The process's one registry: the front registers in it, every handler asks it.
  static FrontPeers& Instance();

  void Opened(front::UpstreamSocket& socket, std::string_view clientIP) override;
  void Closing(front::UpstreamSocket& socket) override;

  /// The client of the front's connection from 127.0.0.1:remotePort to the internal listener's
  /// localPort; nothing when no such connection of the front's is open.
  std::optional<std::string> ClientOf(std::string_view remoteAddress, int remotePort,
                                      int localPort) const;

 private:
  mutable std::mutex mu_;
  // By the front's port and the internal listener's port.
  std::map<std::pair<int, int>, std::string> clients_;
};

/// Whether req came over one of the front's connections (FrontPeers).
bool ThroughFront(const httplib::Request& req);

/// The address of the client that sent req: its peer's, or, for a request the front relayed,
/// that of the front's client.
std::string ClientAddress(const httplib::Request& req);

}  // namespace nimbo::emulator
