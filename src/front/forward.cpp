#include "front/forward.h"

#include <boost/asio/write.hpp>
#include <optional>
#include <string>

#include "front/wire.h"
#include "util/scope_exit.h"

namespace nimbo::front {
namespace {

// What the client asked of the exchange, taken before its request is rewritten for the upstream.
struct ClientTerms {
  unsigned version = 11;
  bool keepAlive = true;
  bool head = false;       // a HEAD request: the answer has no body
  bool bodyAhead = false;  // the request's body is still to be read
  bool expectContinue = false;
  bool idempotent = false;
};

// Whether a failure says that the peer closed or reset the connection.
bool ClosedByPeerError(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted;
}

// Step one: the request as the upstream sees it. The target given, the headers rewritten by the
// policy, HTTP/1.1, a Host when the client named none, and chunked framing for a body of unknown
// length.
ClientTerms RewriteForUpstream(const Connection& c, RequestParser& parser, const Upstream& upstream,
                               std::string_view target, const HeaderRules& rules) {
  auto& req = parser.get();
  const ClientTerms client{req.version(),
                           req.keep_alive(),
                           req.method() == http::verb::head,
                           !parser.is_done(),
                           beast::iequals(req[http::field::expect], "100-continue"),
                           IsIdempotent(req.method())};
  const bool hasHost = RewriteRequestHeaders(req, rules, c.clientIP);
  req.target(View(target));
  req.version(11);
  if (!hasHost) req.insert(http::field::host, View(upstream.host()));
  if (client.bodyAhead && !parser.content_length()) req.chunked(true);
  return client;
}

struct SendOutcome {
  enum class Kind {
    kAnswered,       // the answer's head is read
    kClientGone,     // the client went away (or broke off its body): nobody to answer
    kFailed,         // answer `failure` to the client
    kUpstreamEnded,  // the upstream ended the connection without an answer (mirrorEnds)
  };
  Kind kind = Kind::kAnswered;
  ForwardFailure failure = {};
  bool reset = false;       // kUpstreamEnded: it reset the connection
  bool requestCut = false;  // kAnswered: the upstream answered before it took the whole request
};

SendOutcome Failed(int status, std::string cause) {
  return SendOutcome{SendOutcome::Kind::kFailed, ForwardFailure{status, std::move(cause)}};
}

// Reads the answer's head into `answer`. Interim answers (100 Continue, 103 Early Hints) stay
// between the front and the upstream; a 101 is read as the head, for the caller to refuse.
Task<error_code> ReadAnswerHead(Connection& c, UpstreamConnection& upstream,
                                std::optional<ResponseParser>& answer, bool headRequest) {
  error_code ec;
  while (true) {
    answer.emplace();
    answer->header_limit(kHeadLimit);
    answer->body_limit(kNoBodyLimit);
    if (headRequest) answer->skip(true);
    c.awaitingUpstream.store(true, std::memory_order_relaxed);
    co_await http::async_read_header(upstream.socket, upstream.buffer, *answer, Into(ec));
    c.awaitingUpstream.store(false, std::memory_order_relaxed);
    if (ec) co_return ec;
    const unsigned status = answer->get().result_int();
    if (status / 100 != 1 || status == 101) co_return ec;
  }
}

// Step two: sends the request on the connection to the upstream (made when there is none) and
// reads the answer's head into `answer`. A kept connection found closed by the upstream gets the
// request again on a new one when MayResend allows; a request that cannot be sent twice goes
// out only on a kept connection seen to be open.
Task<SendOutcome> SendRequest(Connection& c, UpstreamConnection& slot, Upstream& upstream,
                              RequestParser& request, const ClientTerms& client,
                              const ForwardPolicy& policy, std::optional<ResponseParser>& answer) {
  using Kind = SendOutcome::Kind;
  error_code ec;
  bool kept = slot.socket.is_open();
  if (kept && upstream.idleLimit < Clock::now() - slot.idleSince) {
    slot.Close();
    kept = false;
  }
  if (kept && (client.bodyAhead || !client.idempotent) && slot.ClosedByPeer()) {
    slot.Close();
    kept = false;
  }
  if (!kept) {
    std::string failure = co_await slot.Connect(upstream, c.clientIP);
    if (!failure.empty()) co_return Failed(502, std::move(failure));
  }
  if (client.expectContinue && client.bodyAhead) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(c.client, asio::buffer(kContinue.data(), kContinue.size()),
                               Into(ec));
    if (ec) co_return SendOutcome{Kind::kClientGone};
  }
  // A request whose body is all at hand, or that has none (most), goes out in one write, and can
  // go out again.
  const WholeBody whole = TakeWholeBody(request, c.clientBuffer, c.piece.get());
  if (whole.ec) co_return SendOutcome{Kind::kClientGone};
  if (whole.taken) WriteHead(request.get(), c.head);
  const auto paceBody = [&c, &policy](RelayStep step) {
    // Only the client's side has a limit of its own: the body is awaited from it.
    if (step == RelayStep::kRead) {
      c.ArmWaitLimit(policy.clientWaitLimit);
    } else {
      c.DisarmWaitLimit();
    }
  };
  for (int attempt = 0;; ++attempt) {
    RelayOutcome sent;
    if (whole.taken) {
      HeadAndBody out{asio::buffer(c.head), asio::buffer(c.piece.get(), whole.size)};
      if (!TrySend(slot.socket, out, sent.ec)) {
        co_await asio::async_write(slot.socket, out, Into(sent.ec));
      }
    } else {
      sent = co_await RelayMessage(c.client, c.clientBuffer, request, slot.socket, c.piece.get(),
                                   paceBody);
      c.DisarmWaitLimit();
    }
    if (sent.ec && sent.readSide) {
      if (c.timedOut) co_return Failed(504, "read from client: i/o timeout");
      co_return SendOutcome{Kind::kClientGone};
    }
    // An upstream may answer before it has read the whole body (413 for one too large) and
    // close the connection under the rest: then its answer is the one to give, not the broken
    // write.
    ec = co_await ReadAnswerHead(c, slot, answer, client.head);
    if (!ec) {
      SendOutcome outcome;
      outcome.requestCut = static_cast<bool>(sent.ec);
      if (answer->get().result_int() == 101) {
        co_return Failed(
            502, policy.upstreamName + " answered 101 Switching Protocols, which is not forwarded");
      }
      co_return outcome;
    }
    if (sent.ec) ec = sent.ec;
    if (c.clientGone) co_return SendOutcome{Kind::kClientGone};
    const std::string step = sent.ec ? "write to " : "read from ";
    if (c.timedOut) co_return Failed(504, step + policy.upstreamName + ": i/o timeout");
    const bool answerBegun = answer && answer->got_some();
    const bool closed = ClosedByPeerError(ec);
    if (MayResend({kept, attempt == 0, answerBegun, closed, whole.taken, client.idempotent})) {
      // The request goes out again from its head: it is whole at hand.
      std::string failure = co_await slot.Connect(upstream, c.clientIP);
      if (!failure.empty()) co_return Failed(502, std::move(failure));
      kept = false;
      continue;
    }
    if (policy.mirrorEnds && (closed || ec == http::error::partial_message)) {
      SendOutcome ended{Kind::kUpstreamEnded};
      ended.reset = ec == asio::error::connection_reset;
      co_return ended;
    }
    co_return Failed(502, step + policy.upstreamName + ": " + FailureReason(c, ec));
  }
}

// Step three: the answer's head rewritten for the client (its version and keep-alive, the
// marker, no hop-by-hop headers) and the answer streamed to it. The upstream connection is kept
// for the next request when the upstream allows it and nothing unasked follows the answer.
Task<bool> RelayAnswer(Connection& c, UpstreamConnection& slot, const Upstream& upstream,
                       ResponseParser& parser, ClientTerms client, bool requestCut,
                       const ForwardPolicy& policy) {
  auto& res = parser.get();
  const int status = res.result_int();
  const bool noBody = client.head || status == 204 || status == 304;
  const bool upstreamKeepAlive = parser.keep_alive();
  RewriteAnswerHeaders(res);
  res.version(client.version);
  if (!policy.markerName.empty()) res.set(View(policy.markerName), View(policy.markerValue));
  if (!noBody && !parser.content_length()) {
    if (client.version >= 11) {
      res.chunked(true);
    } else {
      client.keepAlive = false;  // an HTTP/1.0 client learns the end from the connection's end
    }
  }
  if (requestCut) {
    // What is left of the request's body is drained, not read as a next request.
    client.keepAlive = false;
    c.drainFirst = true;
  }
  res.keep_alive(client.keepAlive);
  // An answer whose body came whole with its head (most) goes out in one write.
  const WholeBody whole = TakeWholeBody(parser, slot.buffer, c.piece.get());
  RelayOutcome relayed{whole.ec, true};
  if (whole.taken) {
    WriteHead(res, c.head);
    HeadAndBody out{asio::buffer(c.head), asio::buffer(c.piece.get(), whole.size)};
    if (!TrySend(c.client, out, relayed.ec)) {
      c.ArmWaitLimit(policy.clientWaitLimit);
      co_await asio::async_write(c.client, out, Into(relayed.ec));
    }
    relayed.readSide = false;
  } else if (!whole.ec) {
    const auto paceAnswer = [&c, &policy](RelayStep step) {
      // The client must take the answer; the upstream may take its time (the request's own
      // limit holds).
      if (step == RelayStep::kWrite) {
        c.ArmWaitLimit(policy.clientWaitLimit);
      } else {
        c.DisarmWaitLimit();
      }
    };
    relayed = co_await RelayMessage(slot.socket, slot.buffer, parser, c.client, c.piece.get(),
                                    paceAnswer);
  }
  c.DisarmWaitLimit();
  if (relayed.ec && relayed.readSide) {
    // The answer is under way: the client can only learn of the failure from the close.
    if (policy.logFailures) {
      LogLine("http: proxy error: read from " + policy.upstreamName + ": " +
              FailureReason(c, relayed.ec));
    }
    if (policy.mirrorEnds && relayed.ec == asio::error::connection_reset) c.resetAtEnd = true;
  }
  if (relayed.ec || !upstreamKeepAlive || slot.buffer.size() > 0) {
    slot.Close();
  } else if (upstream.idleLimit != Clock::duration::max()) {
    slot.idleSince = Clock::now();
  }
  co_return !relayed.ec && client.keepAlive;
}

// The client's answer to a forwarding that failed before the upstream's answer began. The
// request's head was already rewritten for the upstream: the answer goes out in the client's
// own version and keep-alive.
Task<bool> AnswerFailure(Connection& c, RequestParser& request, const ForwardFailure& failure,
                         const ClientTerms& client, const ForwardPolicy& policy) {
  if (policy.logFailures) LogLine("http: proxy error: " + failure.cause);
  // From here on a deadline ends the connection.
  c.forwarding.store(false, std::memory_order_relaxed);
  if (!c.client.is_open()) co_return false;
  if (c.timedOut) c.SetDeadline(kLateAnswerLimit);
  request.get().version(client.version);
  request.get().keep_alive(client.keepAlive && !c.timedOut);
  PlainAnswer answer = policy.failureAnswer ? policy.failureAnswer(failure)
                                            : PlainAnswer{failure.status, "", "", ""};
  if (!policy.markerName.empty())
    answer.headers.emplace_back(policy.markerName, policy.markerValue);
  co_return co_await WriteAnswer(c, request, answer);
}

}  // namespace

bool IsIdempotent(http::verb method) {
  switch (method) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::options:
    case http::verb::trace:
    case http::verb::put:
    case http::verb::delete_:
      return true;
    default:
      return false;
  }
}

bool MayResend(const ResendFacts& facts) {
  return facts.keptConnection && facts.firstAttempt && !facts.answerBegun && facts.closedByPeer &&
         facts.requestAtHand && facts.idempotent;
}

Task<bool> Forward(Connection& c, RequestParser& request, Upstream& upstream,
                   std::string_view target, const ForwardPolicy& policy) {
  const ClientTerms client = RewriteForUpstream(c, request, upstream, target, policy.headers);
  UpstreamConnection& slot = c.UpstreamFor(upstream);
  c.forwarding.store(true, std::memory_order_relaxed);
  const ScopeExit done([&c] {
    c.forwarding.store(false, std::memory_order_relaxed);
    c.awaitingUpstream.store(false, std::memory_order_relaxed);
  });
  std::optional<ResponseParser> answer;
  const SendOutcome sent = co_await SendRequest(c, slot, upstream, request, client, policy, answer);
  switch (sent.kind) {
    case SendOutcome::Kind::kClientGone:
      slot.Close();
      co_return false;
    case SendOutcome::Kind::kUpstreamEnded:
      slot.Close();
      c.resetAtEnd = sent.reset;
      co_return false;
    case SendOutcome::Kind::kFailed:
      slot.Close();
      co_return co_await AnswerFailure(c, request, sent.failure, client, policy);
    case SendOutcome::Kind::kAnswered:
      break;
  }
  co_return co_await RelayAnswer(c, slot, upstream, *answer, client, sent.requestCut, policy);
}

}  // namespace nimbo::front
