// Where the identity provider may send an authorization code: the redirect URIs registered for
// its clients, matched exactly (RFC 6749, section 3.1.2; RFC 9700, section 4.1.3). A prefix or a
// pattern lets a crafted URI through ("http://localhost:1@evil.example/cb" starts like a loopback
// address and names another host), and the browser then hands the code to whoever is there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbo::emulator {

/// A redirect URI taken apart for comparison: scheme and host in lower case, the port written
/// out (80 for http, 443 for https when none is given), an empty path as "/".
struct RedirectURIParts {
  std::string scheme, host;
  int port = 0;
  std::string path, query;
  bool operator==(const RedirectURIParts&) const = default;
};

/// The parts of an absolute http or https URI; nothing for anything else, and for what a
/// redirect URI must not hold: user information ("user@"), a fragment, a backslash, a blank or a
/// control character, a port outside 1 to 65535, a host that is no name, IPv4 address or
/// bracketed IPv6 address.
std::optional<RedirectURIParts> ParseRedirectURI(std::string_view uri);

/// Whether requested names the same place as registered: the same scheme, host, port, path and
/// query, once both are parsed; never when either cannot be.
bool SameRedirectURI(std::string_view registered, std::string_view requested);

}  // namespace nimbo::emulator
