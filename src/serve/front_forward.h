// The forwarding of inference requests to the driver: the request rewritten for the driver, sent
// (again on a new connection when a kept one was closed meanwhile), and the answer streamed back.
#pragma once

#include "serve/front_connection.h"
#include "serve/front_io.h"
#include "serve/routes.h"

namespace nimbo::front {

/// Forwards the request whose head `request` has read to the driver under the path "/" (the
/// query kept) with its method, headers and body, the client's address added to
/// X-Forwarded-For, and streams the driver's answer back with the proxy marker header. A driver
/// that cannot be reached, or whose answer head cannot be read, gets the client a 502 and a
/// "http: proxy error: ..." log line. Returns whether the client connection stays open.
Task<bool> Forward(FrontState& f, Connection& c, RequestParser& request, const Route& route);

}  // namespace nimbo::front
