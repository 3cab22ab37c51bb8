// The forwarding of one request to an upstream and of its answer back: the request rewritten by
// the header policy, sent (once more on a new connection when the resend rule allows), the
// answer's head awaited (interim answers skipped, a protocol switch refused), and the answer
// streamed to the client. Both bodies travel in pieces, never held whole.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "front/answer.h"
#include "front/connection.h"
#include "front/header_policy.h"
#include "front/upstream.h"

namespace nimbo::front {

/// A forwarding that failed before the upstream's answer began: 502 (the upstream could not be
/// reached, broke off, or answered what cannot be forwarded) or 504 (the request's time limit
/// passed), and what happened, as a log line says it ("dial tcp 127.0.0.1:5900: connect:
/// connection refused", "read from driver: end of stream").
struct ForwardFailure {
  int status = 502;
  std::string cause;
};

/// How one host forwards: the same steps for every host, with these choices.
struct ForwardPolicy {
  HeaderRules headers;
  /// What the upstream is called in failures: "read from driver: ...".
  std::string upstreamName = "upstream";
  /// A header that every answer from the upstream carries, and the failure answers too (`nimbo
  /// serve`'s proxy marker); none when the name is empty.
  std::string markerName, markerValue;
  /// The client's answer to a failure (ForwardFailure); the marker is added to it.
  std::function<PlainAnswer(const ForwardFailure&)> failureAnswer;
  /// Whether each failure is also written on standard error ("http: proxy error: CAUSE").
  bool logFailures = false;
  /// Whether an upstream that ends its connection without an answer (or in the middle of one)
  /// ends the client's the same way, closed or reset, rather than answer 502: the emulator's own
  /// servers behind its front end connections on purpose, and the client is to see just that.
  bool mirrorEnds = false;
  /// How long a wait on the client may take within the request (its body arriving, the answer
  /// being taken); unlimited: only the request's own limit (Connection::SetExchangeLimit).
  Clock::duration clientWaitLimit = Clock::duration::max();
};

/// Forwards the request whose head `request` has read to `upstream` under `target` (the path
/// and query the upstream sees) with its method, headers (HeaderRules) and body, and streams the
/// upstream's answer back. Returns whether the client connection stays open. The caller sets the
/// request's time limit first (Connection::SetExchangeLimit).
Task<bool> Forward(Connection& c, RequestParser& request, Upstream& upstream,
                   std::string_view target, const ForwardPolicy& policy);

/// What the resend rule looks at after a request failed on an upstream connection.
struct ResendFacts {
  bool keptConnection = false;  // the connection was kept from an earlier exchange
  bool firstAttempt = true;
  bool answerBegun = false;    // some of the answer was read
  bool closedByPeer = false;   // the failure says the upstream closed or reset the connection
  bool requestAtHand = false;  // the request is whole in memory (no body, or one read whole)
  bool idempotent = false;     // its method may be repeated (RFC 9110 section 9.2.2)
};

/// Whether a failed request goes out once more, on a new connection: only from a kept
/// connection that the upstream closed meanwhile (a race with its idle limit), on the first
/// attempt, when nothing of the answer was read, and when the request can be sent again (it is
/// whole at hand and its method idempotent: a proxy never repeats a POST the upstream may have
/// acted on).
bool MayResend(const ResendFacts& facts);

/// Whether a method may be repeated without a different effect (RFC 9110 section 9.2.2).
bool IsIdempotent(http::verb method);

}  // namespace nimbo::front
