#include "serve/front.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cli/console.h"

namespace nimbo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Bodies travel in pieces of this size: never collected whole, in either direction.
constexpr std::size_t kBodyPiece = 64 * 1024;
// The first read of a request: most requests fit whole.
constexpr std::size_t kFirstRead = 16 * 1024;
// As large a request or answer header as the servers users know accept.
constexpr std::uint32_t kHeaderLimit = 1024 * 1024;
// Beast 1.74 reads boost::none as "no body at all": the largest integer is "no limit".
constexpr std::uint64_t kNoBodyLimit = std::numeric_limits<std::uint64_t>::max();
// A connection that is closed with a request body still unread is drained for at most this long
// (and this much), so that the client reads the answer instead of a connection reset.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kDrainBytes = 4 * 1024 * 1024;

// Headers that belong to one connection, not to the message (RFC 9110 section 7.6.1), and are
// never forwarded.
constexpr std::string_view kHopByHopHeaders[] = {"Connection",
                                                 "Proxy-Connection",
                                                 "Keep-Alive",
                                                 "Proxy-Authenticate",
                                                 "Proxy-Authorization",
                                                 "TE",
                                                 "Trailer",
                                                 "Transfer-Encoding",
                                                 "Upgrade"};

// Beast 1.74 takes Boost's string_view.
beast::string_view View(std::string_view text) { return {text.data(), text.size()}; }

auto Into(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

std::string LowerFirst(std::string text) {
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  std::string address = endpoint.address().to_string();
  if (endpoint.address().is_v6()) address = "[" + address + "]";
  return address + ":" + std::to_string(endpoint.port());
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Removes the hop-by-hop headers and every header that "Connection" names.
void RemoveHopByHop(http::fields& fields) {
  std::vector<std::string> named;
  for (auto range = fields.equal_range(http::field::connection); range.first != range.second;
       ++range.first) {
    std::string_view value(range.first->value().data(), range.first->value().size());
    while (!value.empty()) {
      std::size_t comma = value.find(',');
      std::string_view token = Trim(value.substr(0, comma));
      if (!token.empty()) named.emplace_back(token);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  for (const std::string& name : named) fields.erase(name);
  for (std::string_view name : kHopByHopHeaders) fields.erase(View(name));
}

// The log line of a request the driver did not get, on standard error in one write, with the
// date and time in front as log lines have them.
void LogProxyError(const std::string& cause) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = std::string(stamp) + " http: proxy error: " + cause + "\n";
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string ProtoText(unsigned version) {
  return "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10);
}

// Whether a kept driver connection was closed by the driver (or sent something unasked), seen
// without blocking.
bool DriverConnectionGone(tcp::socket& socket) {
  char byte;
  ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

void ReserveForBody(beast::flat_buffer& buffer) {
  if (buffer.capacity() < kBodyPiece) buffer.reserve(kBodyPiece);
}

using RequestParser = http::request_parser<http::buffer_body>;
using ResponseParser = http::response_parser<http::buffer_body>;

// The sockets are in non-blocking mode: every operation is first tried at once, and waits on
// the event loop only when the socket would block. A request or answer at hand, or a socket that
// takes the bytes, then costs no trip through the loop (each trip is a further epoll_wait). Each
// Try function returns false, with ec clear, when the socket would block: the caller then awaits
// the asynchronous form of the same operation, which takes up where the attempt stopped. (Plain
// functions rather than coroutines: Asio recycles one coroutine frame per thread, and allocates
// every further one.)

bool Settled(error_code& ec) {
  if (ec != asio::error::would_block && ec != asio::error::try_again) return true;
  ec = {};
  return false;
}

// A body piece was written and the serializer waits for the next one: not an error.
void PieceSent(error_code& ec) {
  if (ec == http::error::need_buffer) ec = {};
}

template <class Serializer>
bool TryWrite(tcp::socket& socket, Serializer& sr, error_code& ec) {
  http::write(socket, sr, ec);
  return Settled(ec);
}

template <class Serializer>
bool TryWriteHeader(tcp::socket& socket, Serializer& sr, error_code& ec) {
  http::write_header(socket, sr, ec);
  return Settled(ec);
}

template <class Parser>
bool TryReadHeader(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser,
                   error_code& ec) {
  http::read_header(socket, buffer, parser, ec);
  return Settled(ec);
}

// Points the parser's body at the empty piece.
template <class Parser>
void StartPiece(Parser& parser, char* piece) {
  parser.get().body().data = piece;
  parser.get().body().size = kBodyPiece;
}

// Reads what is at hand of the body into the piece; false only when nothing is.
template <class Parser>
bool TryReadPiece(tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser, error_code& ec) {
  http::read_some(socket, buffer, parser, ec);
  if (parser.get().body().size < kBodyPiece && !Settled(ec)) return true;  // some bytes: send them
  return Settled(ec);
}

// Makes the piece read so far the body to send; the number of its bytes.
template <class Parser>
std::size_t FinishPiece(Parser& parser, char* piece, error_code& ec) {
  if (ec == http::error::need_buffer) ec = {};  // the piece is full
  auto& body = parser.get().body();
  const std::size_t got = kBodyPiece - body.size;
  body.data = piece;
  body.size = got;
  body.more = !parser.is_done();
  return got;
}

}  // namespace

// One client connection, with its own keep-alive connection to the driver. Everything in it is
// touched only on the thread of its event loop.
struct Connection {
  explicit Connection(tcp::socket socket)
      : client(std::move(socket)),
        driver(client.get_executor()),
        watchdog(client.get_executor()),
        piece(new char[kBodyPiece]) {}

  tcp::socket client;
  tcp::socket driver;
  beast::flat_buffer clientBuffer;
  beast::flat_buffer driverBuffer;
  // Closes both sockets when the deadline passes: the read and write limits of the front.
  asio::steady_timer watchdog;
  Clock::time_point deadline;
  bool idle = false;        // waiting for the first byte of the next request
  bool done = false;        // the connection's coroutine has ended
  bool drainFirst = false;  // a request body was left unread: drain before closing
  bool timedOut = false;    // the watchdog closed the sockets
  std::string clientAddress;
  std::string clientIP;
  std::unique_ptr<char[]> piece;

  void ExtendDeadline(Clock::duration limit) { deadline = Clock::now() + limit; }
  void ShortenDeadline(Clock::duration limit) {
    deadline = Clock::now() + limit;
    watchdog.cancel();  // the watchdog re-arms at the nearer deadline
  }
};

struct LocalFront::Impl {
  FrontSettings settings;
  ModelRoute route;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;  // on contexts[0]; declared after them, destroyed first
  std::vector<tcp::endpoint> driverEndpoints;
  std::atomic<std::size_t> preferredEndpoint{0};
  std::atomic<bool> stopping{false};
  std::vector<std::thread> threads;

  std::mutex mutex;
  std::condition_variable changed;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  bool started = false;
  bool acceptEnded = false;

  bool Register(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex);
    if (stopping) return false;
    connections.emplace(c.get(), c);
    return true;
  }
  void Unregister(Connection* c) {
    std::lock_guard lock(mutex);
    connections.erase(c);
    changed.notify_all();
  }
  void AcceptEnded() {
    std::lock_guard lock(mutex);
    acceptEnded = true;
    changed.notify_all();
  }
};

namespace {

// What failed on a connection: the system's reason, or the front's own time limit.
std::string Reason(const Connection& c, const error_code& ec) {
  return c.timedOut ? "i/o timeout" : LowerFirst(ec.message());
}

using Impl = LocalFront::Impl;

asio::awaitable<void> Watch(std::shared_ptr<Connection> c) {
  error_code ec;
  while (!c->done) {
    c->watchdog.expires_at(c->deadline);
    co_await c->watchdog.async_wait(Into(ec));
    if (c->done) break;
    if (Clock::now() >= c->deadline) {
      c->timedOut = true;
      c->client.close(ec);
      c->driver.close(ec);
      break;
    }
  }
}

// Writes an answer of the front's own. Returns whether the connection stays open.
// (GCC 12 destroys some temporaries of a co_await expression twice: every argument of a
// coroutine called here is a named value.)
asio::awaitable<bool> WriteAnswer(Connection& c, RequestParser& parser, const PlainAnswer& answer,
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

// Connects the connection's driver socket, trying the driver's addresses from the one that
// answered last. Returns the failure's text, empty on success.
asio::awaitable<std::string> ConnectDriver(Impl& f, Connection& c) {
  std::string failure = "no address for " + f.settings.driverHost;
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

struct RelayError {
  error_code ec;
  bool clientSide = false;  // reading the client's body failed, not the driver
};

// Sends the prepared request header and streams the client's body after it.
asio::awaitable<RelayError> SendRequest(Connection& c, RequestParser& parser) {
  auto& req = parser.get();
  http::request_serializer<http::buffer_body> sr{req};
  error_code ec;
  if (!parser.is_done()) {
    // Body pieces are read in reads of up to a piece, not of what the header left room for.
    ReserveForBody(c.clientBuffer);
    if (c.clientBuffer.size() == 0) {
      // No body at hand: the header goes first, so the driver sees the request at once.
      req.body().data = nullptr;
      req.body().size = 0;
      req.body().more = true;
      if (!TryWriteHeader(c.driver, sr, ec)) {
        co_await http::async_write_header(c.driver, sr, Into(ec));
      }
      if (ec) co_return RelayError{ec, false};
    }
  }
  while (!sr.is_done()) {
    if (!parser.is_done()) {
      StartPiece(parser, c.piece.get());
      if (!TryReadPiece(c.client, c.clientBuffer, parser, ec)) {
        co_await http::async_read_some(c.client, c.clientBuffer, parser, Into(ec));
      }
      const std::size_t got = FinishPiece(parser, c.piece.get(), ec);
      if (ec) co_return RelayError{ec, true};
      if (got == 0 && req.body().more) continue;  // nothing new to send yet
    } else {
      req.body().data = nullptr;
      req.body().size = 0;
      req.body().more = false;
    }
    if (!TryWrite(c.driver, sr, ec)) co_await http::async_write(c.driver, sr, Into(ec));
    PieceSent(ec);
    if (ec) co_return RelayError{ec, false};
  }
  co_return RelayError{};
}

asio::awaitable<error_code> ReadResponseHeader(Connection& c, std::optional<ResponseParser>& parser,
                                               bool head) {
  error_code ec;
  do {
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(kNoBodyLimit);
    if (head) parser->skip(true);
    co_await http::async_read_header(c.driver, c.driverBuffer, *parser, Into(ec));
    // Interim answers (100 Continue, 103 Early Hints) stay between the front and the driver.
  } while (!ec && parser->get().result_int() / 100 == 1 && parser->get().result_int() != 101);
  co_return ec;
}

// The request's header was already rewritten for the driver: the answer goes out in the
// client's own version and keep-alive.
asio::awaitable<bool> BadGateway(Connection& c, RequestParser& parser, const std::string& cause,
                                 unsigned clientVersion, bool clientKeepAlive) {
  LogProxyError(cause);
  error_code ec;
  c.driver.close(ec);
  parser.get().version(clientVersion);
  parser.get().keep_alive(clientKeepAlive);
  const PlainAnswer badGateway{502, "", "", ""};
  co_return co_await WriteAnswer(c, parser, badGateway, true);
}

// Forwards one request to the driver under the path "/" and streams its answer back.
asio::awaitable<bool> Forward(Impl& f, Connection& c, RequestParser& reqParser,
                              const Route& route) {
  auto& req = reqParser.get();
  bool clientKeepAlive = req.keep_alive();
  const unsigned clientVersion = req.version();
  const bool head = req.method() == http::verb::head;
  const bool bodyAhead = !reqParser.is_done();
  const bool expectContinue = beast::iequals(req[http::field::expect], "100-continue");

  // The request as the driver sees it: path "/", the query, the headers and the body kept, the
  // client's address appended to X-Forwarded-For.
  RemoveHopByHop(req);
  req.erase(http::field::expect);
  req.target(route.query.empty() ? "/" : "/?" + route.query);
  req.version(11);
  std::string forwardedFor;
  for (auto range = req.equal_range("X-Forwarded-For"); range.first != range.second;
       ++range.first) {
    if (!forwardedFor.empty()) forwardedFor += ", ";
    forwardedFor += std::string_view(range.first->value().data(), range.first->value().size());
  }
  if (!c.clientIP.empty()) {
    forwardedFor += (forwardedFor.empty() ? "" : ", ") + c.clientIP;
    req.set("X-Forwarded-For", forwardedFor);
  }
  if (req.find(http::field::host) == req.end()) {
    req.set(http::field::host, f.settings.driverHost + ":" + std::to_string(f.settings.driverPort));
  }
  if (bodyAhead && !reqParser.content_length()) req.chunked(true);

  error_code ec;
  bool reused = c.driver.is_open();
  // A request with a body cannot be sent twice: make sure a kept connection is still there.
  if (reused && bodyAhead && DriverConnectionGone(c.driver)) {
    c.driver.close(ec);
    reused = false;
  }
  if (!c.driver.is_open()) {
    std::string failure = co_await ConnectDriver(f, c);
    if (!failure.empty())
      co_return co_await BadGateway(c, reqParser, failure, clientVersion, clientKeepAlive);
  }
  if (expectContinue && bodyAhead) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(c.client, asio::buffer(kContinue.data(), kContinue.size()),
                               Into(ec));
    if (ec) co_return false;
  }

  std::optional<ResponseParser> resParser;
  for (int attempt = 0;; ++attempt) {
    RelayError sent = co_await SendRequest(c, reqParser);
    if (sent.clientSide) {
      c.driver.close(ec);
      co_return false;
    }
    ec = sent.ec;
    if (!ec) ec = co_await ReadResponseHeader(c, resParser, head);
    if (!ec) break;
    // A kept connection the driver closed meanwhile: a request without a body is sent again on
    // a new one, once.
    const bool retry = reused && !bodyAhead && attempt == 0 && c.driverBuffer.size() == 0 &&
                       (ec == http::error::end_of_stream || ec == asio::error::eof ||
                        ec == asio::error::connection_reset || ec == asio::error::broken_pipe);
    if (!retry) {
      const std::string failure = "read from driver: " + Reason(c, ec);
      co_return co_await BadGateway(c, reqParser, failure, clientVersion, clientKeepAlive);
    }
    std::string failure = co_await ConnectDriver(f, c);
    if (!failure.empty())
      co_return co_await BadGateway(c, reqParser, failure, clientVersion, clientKeepAlive);
    reused = false;
  }

  auto& res = resParser->get();
  const int status = res.result_int();
  const bool noBody = head || status / 100 == 1 || status == 204 || status == 304;
  const bool driverKeepAlive = resParser->keep_alive();
  const bool lengthKnown = resParser->content_length().has_value();
  RemoveHopByHop(res);
  res.version(clientVersion);
  res.set(View(kProxyMarkerHeader), View(kProxyMarkerValue));
  if (!noBody && !lengthKnown) {
    if (clientVersion >= 11) {
      res.chunked(true);
    } else {
      clientKeepAlive = false;  // an HTTP/1.0 client learns the end from the connection's end
    }
  }
  res.keep_alive(clientKeepAlive);

  http::response_serializer<http::buffer_body> sr{res};
  bool ok = true;
  if (!resParser->is_done()) {
    ReserveForBody(c.driverBuffer);
    if (c.driverBuffer.size() == 0) {
      // No body at hand: the header goes first, so a streamed answer starts at once. Otherwise
      // the header and the first piece go in one write.
      res.body().data = nullptr;
      res.body().size = 0;
      res.body().more = true;
      if (!TryWriteHeader(c.client, sr, ec)) {
        co_await http::async_write_header(c.client, sr, Into(ec));
      }
      ok = !ec;
    }
  }
  while (ok && !sr.is_done()) {
    if (!resParser->is_done()) {
      StartPiece(*resParser, c.piece.get());
      if (!TryReadPiece(c.driver, c.driverBuffer, *resParser, ec)) {
        co_await http::async_read_some(c.driver, c.driverBuffer, *resParser, Into(ec));
      }
      const std::size_t got = FinishPiece(*resParser, c.piece.get(), ec);
      if (ec) {
        // The answer is under way: the client can only learn of the failure from the close.
        LogProxyError("read from driver: " + Reason(c, ec));
        ok = false;
        break;
      }
      if (got == 0 && res.body().more) continue;
    } else {
      res.body().data = nullptr;
      res.body().size = 0;
      res.body().more = false;
    }
    if (!TryWrite(c.client, sr, ec)) co_await http::async_write(c.client, sr, Into(ec));
    PieceSent(ec);
    ok = !ec;
  }
  if (!ok || !driverKeepAlive || c.driverBuffer.size() > 0) c.driver.close(ec);
  co_return ok&& clientKeepAlive;
}

// Reads one request and answers it. Returns whether the connection stays open.
asio::awaitable<bool> HandleRequest(Impl& f, Connection& c) {
  RequestParser parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kNoBodyLimit);
  error_code ec;
  if (!TryReadHeader(c.client, c.clientBuffer, parser, ec)) {
    co_await http::async_read_header(c.client, c.clientBuffer, parser, Into(ec));
  }
  if (ec) {
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      c.drainFirst = true;
      const PlainAnswer badRequest = TextAnswer(400, "400 Bad Request");
      co_await WriteAnswer(c, parser, badRequest, false);
    }
    co_return false;
  }
  auto& req = parser.get();
  std::string_view method(req.method_string().data(), req.method_string().size());
  std::string_view target(req.target().data(), req.target().size());
  Route route = MatchRoute(method, target);
  if (route.kind == Route::Kind::Proxy) co_return co_await Forward(f, c, parser, route);
  PlainAnswer answer;
  switch (route.kind) {
    case Route::Kind::ModelAnswer: {
      bool matched = false;
      answer = AnswerModelRoute(f.route, route.user, route.model, route.tag, matched);
      if (matched) {
        WriteStdout(
            RequestLogLine(c.clientAddress, method, route.path, ProtoText(req.version()),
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

asio::awaitable<void> ServeConnection(Impl& f, std::shared_ptr<Connection> c) {
  error_code ec;
  c->client.set_option(tcp::no_delay(true), ec);
  c->client.non_blocking(true, ec);
  if (auto remote = c->client.remote_endpoint(ec); !ec) {
    c->clientIP = remote.address().to_string();
    c->clientAddress = EndpointText(remote);
  }
  c->ExtendDeadline(f.settings.ioLimit);
  asio::co_spawn(c->client.get_executor(), Watch(c), asio::detached);
  while (true) {
    if (c->clientBuffer.size() == 0) {
      // Idle between requests: a graceful stop closes the connection here.
      if (f.stopping.load()) break;
      // (A read, not a wait for readability: Asio re-arms epoll for every wait, while a read
      // after a short read goes straight to the reactor.)
      c->idle = true;
      c->ExtendDeadline(f.settings.ioLimit);
      const std::size_t n =
          co_await c->client.async_read_some(c->clientBuffer.prepare(kFirstRead), Into(ec));
      c->idle = false;
      if (ec) break;
      c->clientBuffer.commit(n);
    }
    c->ExtendDeadline(f.settings.ioLimit);
    if (!co_await HandleRequest(f, *c) || f.stopping.load()) break;
  }
  c->driver.close(ec);
  if (c->drainFirst && c->client.is_open()) {
    c->client.shutdown(tcp::socket::shutdown_send, ec);
    c->ShortenDeadline(kDrainTime);
    std::size_t drained = 0;
    while (!ec && drained < kDrainBytes) {
      drained +=
          co_await c->client.async_read_some(asio::buffer(c->piece.get(), kBodyPiece), Into(ec));
    }
  }
  c->done = true;
  c->client.close(ec);
  c->watchdog.cancel();
  f.Unregister(c.get());
}

asio::awaitable<void> AcceptLoop(Impl& f) {
  std::size_t next = 0;
  error_code ec;
  while (!f.stopping.load()) {
    asio::io_context& context = *f.contexts[next++ % f.contexts.size()];
    auto accepted = co_await f.acceptor->async_accept(context, Into(ec));
    if (f.stopping.load() || ec == asio::error::operation_aborted ||
        ec == asio::error::bad_descriptor) {
      break;
    }
    if (ec) {
      // Out of file descriptors, or the like: wait a moment instead of spinning.
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(Into(ec));
      continue;
    }
    auto c = std::make_shared<Connection>(tcp::socket(std::move(accepted)));
    if (!f.Register(c)) break;
    asio::co_spawn(context, ServeConnection(f, c), asio::detached);
  }
  f.AcceptEnded();
}

}  // namespace

LocalFront::LocalFront(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalFront::~LocalFront() {
  if (!impl_) return;
  for (auto& context : impl_->contexts) context->stop();
  for (auto& thread : impl_->threads) thread.join();
  impl_->work.clear();
  impl_->acceptor.reset();
  // In order: the first loop's pending accept holds a socket of another loop.
  for (auto& context : impl_->contexts) context.reset();
}

Result<std::unique_ptr<LocalFront>> LocalFront::Listen(const FrontSettings& settings,
                                                       ModelRoute route) {
  auto impl = std::make_unique<Impl>();
  impl->settings = settings;
  impl->route = std::move(route);
  unsigned threads = settings.threads != 0 ? settings.threads : std::thread::hardware_concurrency();
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) {
    impl->contexts.push_back(std::make_unique<asio::io_context>(1));
  }

  const std::string where =
      "listen tcp " + settings.listenAddress + ":" + std::to_string(settings.listenPort);
  error_code ec;
  auto address = asio::ip::make_address(settings.listenAddress, ec);
  if (ec) return Fail(where + ": " + LowerFirst(ec.message()));
  const tcp::endpoint endpoint(address, settings.listenPort);
  tcp::acceptor& acceptor = impl->acceptor.emplace(*impl->contexts[0]);
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return Fail(where + ": socket: " + LowerFirst(ec.message()));
  // SO_REUSEADDR only: a port in TIME_WAIT is taken over, a port another server holds is not.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return Fail(where + ": bind: " + LowerFirst(ec.message()));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(where + ": listen: " + LowerFirst(ec.message()));

  tcp::resolver resolver(*impl->contexts[0]);
  auto results = resolver.resolve(settings.driverHost, std::to_string(settings.driverPort), ec);
  if (!ec) {
    for (const auto& entry : results) impl->driverEndpoints.push_back(entry.endpoint());
  }
  if (impl->driverEndpoints.empty()) {
    impl->driverEndpoints.emplace_back(asio::ip::address_v4::loopback(), settings.driverPort);
  }
  return std::unique_ptr<LocalFront>(new LocalFront(std::move(impl)));
}

unsigned short LocalFront::Port() const {
  error_code ec;
  auto endpoint = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

void LocalFront::Start() {
  Impl& f = *impl_;
  {
    std::lock_guard lock(f.mutex);
    f.started = true;
  }
  asio::co_spawn(*f.contexts[0], AcceptLoop(f), asio::detached);
  for (auto& context : f.contexts) {
    f.work.push_back(asio::make_work_guard(*context));
    f.threads.emplace_back([&context] { context->run(); });
  }
}

Result<> LocalFront::Shutdown(std::chrono::steady_clock::duration limit) {
  Impl& f = *impl_;
  const auto deadline = Clock::now() + limit;
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(f.mutex);
    f.stopping = true;
    for (auto& [raw, weak] : f.connections) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  asio::post(*f.contexts[0], [&f] {
    error_code ec;
    f.acceptor->close(ec);
  });
  for (auto& c : open) {
    asio::post(c->client.get_executor(), [c] {
      error_code ec;
      if (c->idle) c->client.cancel(ec);
    });
  }
  std::unique_lock lock(f.mutex);
  const bool finished = f.changed.wait_until(
      lock, deadline, [&f] { return (f.acceptEnded || !f.started) && f.connections.empty(); });
  if (!finished) return Fail("context deadline exceeded");
  return {};
}

}  // namespace nimbo
