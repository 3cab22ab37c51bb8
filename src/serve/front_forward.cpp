#include "serve/front_forward.h"

#include <sys/socket.h>

#include <boost/asio/write.hpp>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace nimbo::front {
namespace {

// What the client asked of the exchange, taken before its request is rewritten for the driver.
struct ClientTerms {
  unsigned version = 11;
  bool keepAlive = true;
  bool head = false;       // a HEAD request: the answer has no body
  bool bodyAhead = false;  // the request's body is still to be read
  bool expectContinue = false;
};

// Headers that belong to one connection, not to the message (RFC 9110 section 7.6.1), and are
// never forwarded.
bool IsHopByHop(http::field name) {
  switch (name) {
    case http::field::connection:
    case http::field::proxy_connection:
    case http::field::keep_alive:
    case http::field::proxy_authenticate:
    case http::field::proxy_authorization:
    case http::field::te:
    case http::field::trailer:
    case http::field::transfer_encoding:
    case http::field::upgrade:
      return true;
    default:
      return false;
  }
}

// Removes the hop-by-hop headers and every header that "Connection" names, in one pass over the
// headers (and one look-up per named header, which is rare). `removed` sees every other header
// first and may take it out too.
template <class Removed>
void RemoveHopByHop(http::fields& fields, Removed removed) {
  std::vector<std::string> named;
  for (auto it = fields.begin(); it != fields.end();) {
    const http::field name = it->name();
    if (name == http::field::connection) {
      for (const auto& token : http::token_list{it->value()}) {
        if (!beast::iequals(token, "keep-alive") && !beast::iequals(token, "close")) {
          named.emplace_back(token);
        }
      }
    }
    it = IsHopByHop(name) || removed(*it) ? fields.erase(it) : std::next(it);
  }
  for (const std::string& name : named) fields.erase(View(name));
}

void RemoveHopByHop(http::fields& fields) {
  RemoveHopByHop(fields, [](const http::fields::value_type&) { return false; });
}

// Step one: the request as the driver sees it. Path "/" with the client's query, the headers and
// the body kept but for the hop-by-hop ones and Expect (the front answers it), HTTP/1.1, the
// client's address appended to X-Forwarded-For, and chunked framing for a body of unknown length.
ClientTerms RewriteForDriver(const FrontState& f, const Connection& c, RequestParser& parser,
                             const Route& route) {
  auto& req = parser.get();
  const ClientTerms client{req.version(), req.keep_alive(), req.method() == http::verb::head,
                           !parser.is_done(),
                           beast::iequals(req[http::field::expect], "100-continue")};
  std::string forwardedFor;
  bool hasHost = false;
  RemoveHopByHop(req, [&](const http::fields::value_type& field) {
    switch (field.name()) {
      case http::field::expect:
        return true;
      case http::field::host:
        hasHost = true;
        return false;
      case http::field::unknown:
        if (!c.clientIP.empty() && beast::iequals(field.name_string(), "X-Forwarded-For")) {
          forwardedFor += StdView(field.value());
          forwardedFor += ", ";
          return true;
        }
        return false;
      default:
        return false;
    }
  });
  req.target(route.query.empty() ? "/" : "/?" + route.query);
  req.version(11);
  if (!c.clientIP.empty()) req.insert("X-Forwarded-For", forwardedFor + c.clientIP);
  if (!hasHost) {
    req.insert(http::field::host,
               f.settings.driverHost + ":" + std::to_string(f.settings.driverPort));
  }
  if (client.bodyAhead && !parser.content_length()) req.chunked(true);
  return client;
}

// Whether a kept driver connection was closed by the driver (or sent something unasked), seen
// without blocking.
bool DriverConnectionGone(Socket& socket) {
  char byte;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

// Connects the connection's driver socket, trying the driver's addresses from the one that
// answered last. Returns the failure's text, empty on success.
Task<std::string> ConnectDriver(FrontState& f, Connection& c) {
  std::string failure;
  const std::size_t count = f.driverEndpoints.size();
  const std::size_t first = f.preferredEndpoint.load(std::memory_order_relaxed);
  error_code ec;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t index = (first + i) % count;
    const tcp::endpoint& endpoint = f.driverEndpoints[index];
    c.driver.close(ec);
    c.driver.open(endpoint.protocol(), ec);
    if (!ec) c.driver.set_option(tcp::no_delay(true), ec);
    if (!ec) co_await c.driver.async_connect(endpoint, Into(ec));
    if (!ec) c.driver.non_blocking(true, ec);
    if (!ec) {
      f.preferredEndpoint.store(index, std::memory_order_relaxed);
      c.driverBuffer.clear();
      co_return std::string();
    }
    failure = "dial tcp " + EndpointText(endpoint) + ": connect: " + LowerFirst(ec.message());
  }
  c.driver.close(ec);
  co_return failure;
}

struct SendOutcome {
  enum class Kind { Answered, ClientGone, DriverFailed };
  Kind kind = Kind::Answered;
  std::string cause;  // for DriverFailed: what the log line says
};

// Step two: sends the request on the connection's driver connection (made when there is none)
// and reads the answer's head into `answer`. A kept connection that the driver closed meanwhile
// gets a request without a body once more, on a new connection; a request with a body cannot be
// sent twice, so the kept connection is checked before it is sent.
Task<SendOutcome> SendWithRetry(FrontState& f, Connection& c, RequestParser& request,
                                const ClientTerms& client, std::optional<ResponseParser>& answer) {
  using Kind = SendOutcome::Kind;
  error_code ec;
  bool reused = c.driver.is_open();
  if (reused && client.bodyAhead && DriverConnectionGone(c.driver)) {
    c.driver.close(ec);
    reused = false;
  }
  if (!c.driver.is_open()) {
    std::string failure = co_await ConnectDriver(f, c);
    if (!failure.empty()) co_return SendOutcome{Kind::DriverFailed, std::move(failure)};
  }
  if (client.expectContinue && client.bodyAhead) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(c.client, asio::buffer(kContinue.data(), kContinue.size()),
                               Into(ec));
    if (ec) co_return SendOutcome{Kind::ClientGone, {}};
  }
  // A request whose body is all at hand, or that has none (most), goes out in one write.
  const WholeBody whole = TakeWholeBody(request, c.clientBuffer, c.piece.get());
  if (whole.ec) co_return SendOutcome{Kind::ClientGone, {}};
  if (whole.taken) WriteHead(request.get(), c.head);
  for (int attempt = 0;; ++attempt) {
    RelayOutcome sent;
    if (whole.taken) {
      std::array<asio::const_buffer, 2> out{asio::buffer(c.head),
                                            asio::buffer(c.piece.get(), whole.size)};
      if (!TrySend(c.driver, out, sent.ec))
        co_await asio::async_write(c.driver, out, Into(sent.ec));
    } else {
      sent = co_await RelayMessage(c.client, c.clientBuffer, request, c.driver, c.piece.get());
    }
    if (sent.ec && sent.readSide) co_return SendOutcome{Kind::ClientGone, {}};
    ec = sent.ec;
    // The answer's head. Interim answers (100 Continue, 103 Early Hints) stay between the front
    // and the driver.
    for (bool interim = true; !ec && interim;) {
      answer.emplace();
      answer->header_limit(kHeadLimit);
      answer->body_limit(kNoBodyLimit);
      if (client.head) answer->skip(true);
      co_await http::async_read_header(c.driver, c.driverBuffer, *answer, Into(ec));
      const unsigned status = ec ? 0 : answer->get().result_int();
      interim = status / 100 == 1 && status != 101;
    }
    if (!ec) co_return SendOutcome{};
    const bool closedMeanwhile = ec == http::error::end_of_stream || ec == asio::error::eof ||
                                 ec == asio::error::connection_reset ||
                                 ec == asio::error::broken_pipe;
    const bool retry = reused && !client.bodyAhead && attempt == 0 && c.driverBuffer.size() == 0 &&
                       closedMeanwhile;
    if (!retry)
      co_return SendOutcome{Kind::DriverFailed, "read from driver: " + FailureReason(c, ec)};
    std::string failure = co_await ConnectDriver(f, c);
    if (!failure.empty()) co_return SendOutcome{Kind::DriverFailed, std::move(failure)};
    // The request goes out again from its head: it has no body that could have been lost.
    reused = false;
  }
}

// Step three: the answer's head rewritten for the client (its version and keep-alive, the proxy
// marker, no hop-by-hop headers) and the answer streamed to it. The driver connection is kept
// for the next request when the driver allows it and nothing unasked follows the answer.
Task<bool> RelayAnswer(Connection& c, ResponseParser& parser, ClientTerms client) {
  auto& res = parser.get();
  const int status = res.result_int();
  const bool noBody = client.head || status / 100 == 1 || status == 204 || status == 304;
  const bool driverKeepAlive = parser.keep_alive();
  RemoveHopByHop(res);
  res.version(client.version);
  res.set(View(kProxyMarkerHeader), View(kProxyMarkerValue));
  if (!noBody && !parser.content_length()) {
    if (client.version >= 11) {
      res.chunked(true);
    } else {
      client.keepAlive = false;  // an HTTP/1.0 client learns the end from the connection's end
    }
  }
  res.keep_alive(client.keepAlive);
  // An answer whose body came whole with its head (most) goes out in one write.
  const WholeBody whole = TakeWholeBody(parser, c.driverBuffer, c.piece.get());
  RelayOutcome relayed{whole.ec, true};
  if (whole.taken) {
    WriteHead(res, c.head);
    std::array<asio::const_buffer, 2> out{asio::buffer(c.head),
                                          asio::buffer(c.piece.get(), whole.size)};
    if (!TrySend(c.client, out, relayed.ec))
      co_await asio::async_write(c.client, out, Into(relayed.ec));
    relayed.readSide = false;
  } else if (!whole.ec) {
    relayed = co_await RelayMessage(c.driver, c.driverBuffer, parser, c.client, c.piece.get());
  }
  error_code ec;
  if (relayed.ec && relayed.readSide) {
    // The answer is under way: the client can only learn of the failure from the close.
    LogLine("http: proxy error: read from driver: " + FailureReason(c, relayed.ec));
  }
  if (relayed.ec || !driverKeepAlive || c.driverBuffer.size() > 0) c.driver.close(ec);
  co_return !relayed.ec && client.keepAlive;
}

// The 502 of a driver that failed before its answer began. The request's head was already
// rewritten for the driver: the answer goes out in the client's own version and keep-alive.
Task<bool> BadGateway(Connection& c, RequestParser& parser, const std::string& cause,
                      const ClientTerms& client) {
  LogLine("http: proxy error: " + cause);
  error_code ec;
  c.driver.close(ec);
  parser.get().version(client.version);
  parser.get().keep_alive(client.keepAlive);
  const PlainAnswer badGateway{502, "", "", ""};
  co_return co_await WriteAnswer(c, parser, badGateway, true);
}

}  // namespace

Task<bool> Forward(FrontState& f, Connection& c, RequestParser& request, const Route& route) {
  const ClientTerms client = RewriteForDriver(f, c, request, route);
  std::optional<ResponseParser> answer;
  const SendOutcome sent = co_await SendWithRetry(f, c, request, client, answer);
  switch (sent.kind) {
    case SendOutcome::Kind::ClientGone: {
      error_code ec;
      c.driver.close(ec);
      co_return false;
    }
    case SendOutcome::Kind::DriverFailed:
      co_return co_await BadGateway(c, request, sent.cause, client);
    case SendOutcome::Kind::Answered:
      break;
  }
  co_return co_await RelayAnswer(c, *answer, client);
}

}  // namespace nimbo::front
