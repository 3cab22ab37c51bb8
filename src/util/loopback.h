// Which addresses and host names stay on this machine: what may carry a secret over plain
// HTTP, and which peers and listeners are local.
#pragma once

#include <string_view>

namespace nimbo {

/// Whether address (numeric, as a socket reports a peer: "127.0.0.1", "::1",
/// "::ffff:127.0.0.1") is on this machine's loopback network: 127.0.0.0/8, ::1, or an IPv4
/// loopback address mapped into IPv6.
bool IsLoopbackAddress(std::string_view address);

/// Whether a URL's host (as a URL writes it: IPv6 addresses in brackets, names in any letter
/// case) reaches this machine without leaving it: "localhost", a loopback address, or the
/// unspecified addresses 0.0.0.0 and [::], which a connection reaches this machine through.
bool HostIsThisMachine(std::string_view host);

}  // namespace nimbo
