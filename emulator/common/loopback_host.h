// Which Host headers a listener bound to loopback answers. A web page on another origin can make
// the user's browser send requests to 127.0.0.1 (and, by DNS rebinding, read the answers: its own
// name then points at 127.0.0.1, and the browser sends that name as Host). A listener on loopback
// therefore answers only requests whose Host names this machine's loopback, as dev servers do;
// the others get 421 before any handler runs. Apart from sockets, so that the unit tests, the
// fuzz target and every listener (httplib's and the REST API's front) read Host the same way.
#pragma once

#include <string_view>

namespace nimbo::emulator {

/// Whether `host` (a Host header's value) names this machine's loopback for a listener on `port`:
/// "localhost" or a name under ".localhost" (browsers never ask DNS for those), an IPv4 address of
/// 127.0.0.0/8, "[::1]", or "0.0.0.0" and "[::]" (which reach this machine, and which `ENV=local`
/// clients use), in any letter case and with an optional final dot on the names, followed by
/// ":port"; the port may be left out only when it is defaultPort (80 for http, 443 for https).
/// An empty or missing Host is not loopback.
bool NamesLoopback(std::string_view host, int port, int defaultPort);

/// Whether `host` names this machine's loopback as NamesLoopback reads it, at whatever port it
/// names (80 when it names none): for checks that the peer's own name is loopback, whichever
/// listener the request came through.
bool NamesLoopbackAtAnyPort(std::string_view host);

/// The answer to a request whose Host a loopback listener refuses: 421 Misdirected Request.
inline constexpr int kForeignHostStatus = 421;

/// The body of that answer.
inline constexpr std::string_view kForeignHostText =
    "this emulator listens on loopback and answers only requests for localhost, 127.0.0.1 or "
    "[::1] at its port (the Host header names another host)";

}  // namespace nimbo::emulator
