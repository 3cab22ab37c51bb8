// Which headers go on when the front forwards a message: the one policy of every hop, apart from
// sockets. A request loses the headers of the client's connection and may lose the client's
// credentials, and gains the client's address; an answer loses the headers of the upstream's
// connection.
#pragma once

#include <string_view>

#include "front/asio.h"

namespace nimbo::front {

/// Whether the client's Authorization header reaches the upstream. `nimbo serve` passes it on
/// (the served model sees what a client sent); the emulator strips it from predictions, since
/// there it carries the service's own token, which is no model's to see.
enum class AuthorizationRule { kPass, kStrip };

struct HeaderRules {
  AuthorizationRule authorization = AuthorizationRule::kPass;
  /// Whether the client's address is appended to X-Forwarded-For: to a model, yes; to the
  /// emulator's own servers behind its front, no (they learn the client from the front).
  bool appendForwardedFor = true;
};

/// Whether `name` is a hop-by-hop header (RFC 9110 section 7.6.1): it belongs to one connection,
/// not to the message, and is never forwarded.
bool IsHopByHop(http::field name);

/// Rewrites a request's headers for the upstream, in one pass: removes the hop-by-hop headers,
/// every header that Connection names, Expect (the front answers it itself), Authorization when
/// the rules strip it, and every X-Forwarded-For, which then comes back as one header: the
/// earlier values in order, then `clientIP` (when the rules append and it is known). Returns
/// whether the request names its Host.
bool RewriteRequestHeaders(http::fields& fields, const HeaderRules& rules,
                           std::string_view clientIP);

/// Rewrites an answer's headers for the client: removes the hop-by-hop headers and every header
/// that Connection names.
void RewriteAnswerHeaders(http::fields& fields);

}  // namespace nimbo::front
