#include "serve/front_connection.h"

#include <boost/asio/buffer.hpp>

#include "cli/console.h"
#include "serve/front_forward.h"

namespace nimbo::front {
namespace {

// The first read of a request: most requests fit whole.
constexpr std::size_t kFirstRead = 16 * 1024;
// A connection that is closed with a request still unread is drained for at most this long (and
// this much), so that the client reads the answer instead of a connection reset.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kDrainBytes = 4 * 1024 * 1024;

std::string ProtoText(unsigned version) {
  return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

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

// The front's answer to a request head that could not be read, if it gets one: 431 when the head
// is larger than the front reads, 400 when it is not HTTP; none when the client went away or
// the time limit passed.
std::optional<PlainAnswer> HeadRefusal(const error_code& ec) {
  if (ec == http::error::header_limit) {
    return TextAnswer(431, "431 Request Header Fields Too Large");
  }
  if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return TextAnswer(400, "400 Bad Request");
  }
  return std::nullopt;
}

// Answers the front's own routes; the request's head has been read.
Task<bool> AnswerRoute(FrontState& f, Connection& c, RequestParser& parser, const Route& route) {
  const auto& req = parser.get();
  PlainAnswer answer;
  switch (route.kind) {
    case Route::Kind::ModelAnswer: {
      bool matched = false;
      answer = AnswerModelRoute(f.route, route.user, route.model, route.tag, matched);
      if (matched) {
        WriteStdout(RequestLogLine(
            c.clientAddress, StdView(req.method_string()), route.path, ProtoText(req.version()),
            {"Get model " + route.user + "/" + route.model + ":" + route.tag}));
      }
      break;
    }
    case Route::Kind::Redirect:
      answer = PlainAnswer{301, "", "", route.location};
      break;
    case Route::Kind::BadRequest:
      answer = TextAnswer(400, "400 Bad Request");
      break;
    case Route::Kind::Proxy:
    case Route::Kind::NotFound:
      answer = TextAnswer(404, "404 page not found");
      break;
  }
  co_return co_await WriteAnswer(c, parser, answer, false);
}

// Reads one request and answers it. Returns whether the connection stays open.
Task<bool> HandleRequest(FrontState& f, Connection& c) {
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
      co_await WriteAnswer(c, parser, *refusal, false);
    }
    co_return false;
  }
  // The body and the answer have the long limit.
  c.SetDeadline(f.settings.ioLimit);
  if (UnforwardableTransferEncoding(parser.get())) {
    c.drainFirst = true;
    parser.get().keep_alive(false);
    const PlainAnswer badRequest = TextAnswer(400, "400 Bad Request");
    co_await WriteAnswer(c, parser, badRequest, false);
    co_return false;
  }
  const Route route =
      MatchRoute(StdView(parser.get().method_string()), StdView(parser.get().target()));
  if (route.kind == Route::Kind::Proxy) co_return co_await Forward(f, c, parser, route);
  co_return co_await AnswerRoute(f, c, parser, route);
}

}  // namespace

void Connection::CloseIfExpired() {
  if (!Expired(Clock::now())) return;
  timedOut = true;
  error_code ec;
  client.close(ec);
  driver.close(ec);
}

void Connection::CloseIfIdle() {
  closeRequested.store(false, std::memory_order_relaxed);
  if (!idle.load(std::memory_order_relaxed)) return;
  error_code ec;
  client.cancel(ec);  // the read of the next request ends with operation_aborted
}

std::string FailureReason(const Connection& c, const error_code& ec) {
  return c.timedOut ? "i/o timeout" : LowerFirst(ec.message());
}

Task<bool> WriteAnswer(Connection& c, RequestParser& parser, const PlainAnswer& answer,
                       bool proxyMarker) {
  const auto& req = parser.get();
  const bool keepAlive = req.keep_alive() && parser.is_done();
  http::response<http::string_body> res;
  res.version(req.version());
  res.result(static_cast<unsigned>(answer.status));
  if (!answer.contentType.empty()) res.set(http::field::content_type, answer.contentType);
  if (answer.status >= 400 && !answer.body.empty()) res.set("X-Content-Type-Options", "nosniff");
  if (!answer.location.empty()) res.set(http::field::location, answer.location);
  if (proxyMarker) res.set(View(kProxyMarkerHeader), View(kProxyMarkerValue));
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

Task<void> ServeConnection(FrontState& f, Connection& c) {
  error_code ec;
  c.client.set_option(tcp::no_delay(true), ec);
  c.client.non_blocking(true, ec);
  if (auto remote = c.client.remote_endpoint(ec); !ec) {
    c.clientIP = remote.address().to_string();
    c.clientAddress = EndpointText(remote);
  }
  while (true) {
    // Waiting for a request and reading its head have the short limit, idle time included.
    c.SetDeadline(f.settings.headLimit);
    if (c.clientBuffer.size() == 0) {
      // Idle between requests: a graceful stop closes the connection here.
      if (f.stopping.load()) break;
      // (A read, not a wait for readability: Asio re-arms epoll for every wait, while a read
      // after a short read goes straight to the reactor.)
      c.SetIdle(true);
      const std::size_t n =
          co_await c.client.async_read_some(c.clientBuffer.prepare(kFirstRead), Into(ec));
      c.SetIdle(false);
      if (ec) break;
      c.clientBuffer.commit(n);
    }
    if (!co_await HandleRequest(f, c) || f.stopping.load()) break;
  }
  c.driver.close(ec);
  if (c.drainFirst && c.client.is_open()) {
    c.client.shutdown(Socket::shutdown_send, ec);
    c.SetDeadline(kDrainTime);
    std::size_t drained = 0;
    while (!ec && drained < kDrainBytes) {
      drained +=
          co_await c.client.async_read_some(asio::buffer(c.piece.get(), kBodyPiece), Into(ec));
    }
  }
}

}  // namespace nimbo::front
