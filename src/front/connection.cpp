#include "front/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cerrno>
#include <optional>

#include "front/wire.h"
#include "util/file_descriptor.h"
#include "util/text.h"
#include "util/timestamp.h"

namespace nimbo::front {
namespace {

// A request body framed by anything but "chunked" alone (identity, gzip, "chunked, identity", an
// empty value) cannot be forwarded: Beast reads such a request as having no body, and the body
// would then be read as the next request (RFC 9112 section 6.1 asks for 400 and a close).
bool UnforwardableTransferEncoding(const http::fields& fields) {
  auto range = fields.equal_range(http::field::transfer_encoding);
  if (range.first == range.second) return false;
  int codings = 0;
  bool chunked = false;
  for (; range.first != range.second; ++range.first) {
    for (const auto& coding : http::token_list{range.first->value()}) {
      ++codings;
      chunked = beast::iequals(coding, "chunked");
    }
  }
  return codings != 1 || !chunked;
}

PlainAnswer Refusal(int status, const char* text) {
  return PlainAnswer{status, "text/plain; charset=utf-8", std::string(text) + "\n", ""};
}

// The front's answer to a request head that could not be read, if it gets one: 431 when the head
// is larger than the front reads, 400 when it is not HTTP; none when the client went away or
// the time limit passed.
std::optional<PlainAnswer> HeadRefusal(const error_code& ec) {
  if (ec == http::error::header_limit) {
    return Refusal(431, "431 Request Header Fields Too Large");
  }
  if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return Refusal(400, "400 Bad Request");
  }
  return std::nullopt;
}

// Reads one request's head and hands the request to the site. Returns whether the connection
// stays open.
Task<bool> HandleRequest(Site& site, Connection& c) {
  RequestParser parser;
  parser.header_limit(kHeadLimit);
  parser.body_limit(kNoBodyLimit);
  error_code ec;
  if (!TryReadHeader(c.client, c.clientBuffer, parser, ec)) {
    co_await http::async_read_header(c.client, c.clientBuffer, parser, Into(ec));
  }
  if (ec) {
    if (const auto refusal = HeadRefusal(ec)) {
      c.drainFirst = true;
      co_await WriteAnswer(c, parser, *refusal);
    }
    co_return false;
  }
  if (UnforwardableTransferEncoding(parser.get())) {
    c.drainFirst = true;
    parser.get().keep_alive(false);
    const PlainAnswer badRequest = Refusal(400, "400 Bad Request");
    co_await WriteAnswer(c, parser, badRequest);
    co_return false;
  }
  c.timedOut = false;
  c.clientGone = false;
  // Until the site sets the request's own limit, the head's limit holds.
  co_return co_await site.Serve(c, parser);
}

}  // namespace

Connection::Connection(ClientSocket socket)
    : client(std::move(socket)),
      piece(new char[kBodyPiece]),
      upstreams{UpstreamConnection(client.get_executor()),
                UpstreamConnection(client.get_executor())} {}

void Connection::SetExchangeLimit(Clock::duration limit) {
  const Clock::time_point now = Clock::now();
  exchangeEnd_ = limit >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limit;
  waitLimitArmed_ = false;
  SetDeadlineAt(exchangeEnd_);
}

void Connection::ArmWaitLimit(Clock::duration limit) {
  const Clock::time_point now = Clock::now();
  waitLimitArmed_ = limit < exchangeEnd_ - now;
  SetDeadlineAt(waitLimitArmed_ ? now + limit : exchangeEnd_);
}

void Connection::SetIdle(bool waiting) {
  if (waiting) idleSince.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  idle.store(waiting, std::memory_order_relaxed);
}

UpstreamConnection& Connection::UpstreamFor(const Upstream& upstream) {
  std::size_t chosen = upstreams.size();
  for (std::size_t i = 0; i < upstreams.size() && chosen == upstreams.size(); ++i) {
    if (upstreams[i].OpenTo(upstream)) chosen = i;
  }
  for (std::size_t i = 0; i < upstreams.size() && chosen == upstreams.size(); ++i) {
    if (!upstreams[i].socket.is_open()) chosen = i;
  }
  if (chosen == upstreams.size()) {
    chosen = static_cast<std::size_t>(std::min_element(lastUse_.begin(), lastUse_.end()) -
                                      lastUse_.begin());
    upstreams[chosen].Close();
  }
  lastUse_[chosen] = ++upstreamUses_;
  return upstreams[chosen];
}

void Connection::CloseUpstreams() {
  for (UpstreamConnection& upstream : upstreams) upstream.Close();
}

void Connection::CloseIfExpired() {
  if (!Expired(Clock::now())) return;
  timedOut = true;
  CloseUpstreams();
  error_code ec;
  if (forwarding.load(std::memory_order_relaxed) && !waitLimitArmed_) {
    // The forwarding sees its operations fail, and answers 504 while it still can.
    client.cancel(ec);
  } else {
    client.close(ec);
  }
}

void Connection::CloseIfIdle() {
  closeRequested.store(false, std::memory_order_relaxed);
  if (!idle.load(std::memory_order_relaxed)) return;
  error_code ec;
  client.cancel(ec);  // the read of the next request ends with operation_aborted
}

void Connection::CloseIfClientGone() {
  if (!awaitingUpstream.load(std::memory_order_relaxed) || !client.is_open()) return;
  // Bytes are a next request sent ahead: the client is there.
  if (PeekPeer(client.native_handle()) != PeerState::kClosed) return;
  clientGone = true;
  CloseUpstreams();
}

std::string FailureReason(const Connection& c, const error_code& ec) {
  return c.timedOut ? "i/o timeout" : LowerFirstLetter(ec.message());
}

Task<bool> WriteAnswer(Connection& c, RequestParser& parser, const PlainAnswer& answer) {
  const auto& req = parser.get();
  const bool keepAlive = req.keep_alive() && parser.is_done();
  http::response<http::string_body> res;
  res.version(req.version());
  res.result(static_cast<unsigned>(answer.status));
  if (!answer.contentType.empty()) res.set(http::field::content_type, View(answer.contentType));
  if (answer.status >= 400 && !answer.body.empty()) res.set("X-Content-Type-Options", "nosniff");
  if (!answer.location.empty()) res.set(http::field::location, View(answer.location));
  for (const auto& [name, value] : answer.headers) res.insert(View(name), View(value));
  if (req.method() == http::verb::head) {
    res.content_length(answer.body.size());
  } else {
    res.body() = answer.body;
    res.prepare_payload();
  }
  res.keep_alive(keepAlive);
  error_code ec;
  http::response_serializer<http::string_body> sr{res};
  if (!TryWrite(c.client, sr, ec)) co_await http::async_write(c.client, sr, Into(ec));
  if (!parser.is_done()) c.drainFirst = true;
  co_return !ec && keepAlive;
}

Task<void> ServeConnection(Site& site, const std::atomic<bool>& stopping, Clock::duration headLimit,
                           Connection& c) {
  error_code ec;
  c.client.set_option(tcp::no_delay(true), ec);
  c.client.non_blocking(true, ec);
  if (auto remote = c.client.remote_endpoint(ec); !ec) {
    c.clientIP = remote.address().to_string();
    c.clientAddress = EndpointText(remote);
  }
  while (true) {
    // Waiting for a request and reading its head have the short limit, idle time included.
    c.SetExchangeLimit(headLimit);
    if (c.clientBuffer.size() == 0) {
      // Idle between requests: a graceful stop closes the connection here.
      if (stopping.load()) break;
      // (A read, not a wait for readability: Asio re-arms epoll for every wait, while a read
      // after a short read goes straight to the reactor.)
      c.SetIdle(true);
      const std::size_t n =
          co_await c.client.async_read_some(c.clientBuffer.prepare(kFirstRead), Into(ec));
      c.SetIdle(false);
      if (ec) break;
      c.clientBuffer.commit(n);
    }
    if (!co_await HandleRequest(site, c) || stopping.load()) break;
  }
  c.CloseUpstreams();
  if (!c.client.is_open()) co_return;
  if (c.resetAtEnd) {
    // The closing then resets the connection, as the upstream reset its own.
    const linger abort{1, 0};
    ::setsockopt(c.client.native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    co_return;
  }
  if (c.drainFirst) {
    c.client.shutdown(ClientSocket::shutdown_send, ec);
    c.SetDeadline(kDrainTime);
    std::size_t drained = 0;
    while (!ec && drained < kDrainBytes) {
      drained +=
          co_await c.client.async_read_some(asio::buffer(c.piece.get(), kBodyPiece), Into(ec));
    }
  }
}

void LogLine(const std::string& message) {
  // Straight to the descriptor, in one write where it can be, so that the lines of several event
  // loops never interleave; a line that cannot be written is lost and the serving goes on.
  [[maybe_unused]] const Result<> written =
      WriteAll(STDERR_FILENO, LocalTimestamp() + " " + message + "\n", "standard error");
}

}  // namespace nimbo::front
