#include "rest/driver_forwarding.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <limits>
#include <memory>
#include <span>
#include <string_view>

#include "common/answers.h"
#include "util/os_error.h"

namespace nimbo::emulator {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

// Bodies travel in pieces of this size, in either direction.
constexpr std::size_t kBodyPiece = 64 * 1024;
// As large an answer header as the servers users know accept.
constexpr std::uint32_t kHeaderLimit = 1024 * 1024;
// Beast 1.74 reads boost::none as "no body at all": the largest integer is "no limit".
constexpr std::uint64_t kNoBodyLimit = std::numeric_limits<std::uint64_t>::max();
// How long one wait on a driver may take: a model may think for a long time, as `nimbo serve`
// lets it.
constexpr time_t kWaitLimitSeconds = 60 * 60;
// Idle connections kept per driver. Each holds a thread of the driver (and its stack, which
// counts toward the model's memory limit), so only a few are kept.
constexpr std::size_t kIdlePerDriver = 16;
// How often the kept connections are looked over for those the drivers have closed.
constexpr std::chrono::seconds kSweepInterval{10};

// Headers that belong to one connection, not to the message (RFC 9110 section 7.6.1).
constexpr std::string_view kHopByHopHeaders[] = {"Connection",
                                                 "Proxy-Connection",
                                                 "Keep-Alive",
                                                 "Proxy-Authenticate",
                                                 "Proxy-Authorization",
                                                 "TE",
                                                 "Trailer",
                                                 "Transfer-Encoding",
                                                 "Upgrade"};
// Headers the forwarding writes itself, or that never go on: the length (set for the message as
// it is sent), the client's "Expect: 100-continue" (httplib has answered it), the bearer token of
// the service (not the model's to see), and the pseudo-headers httplib adds for the peer.
constexpr std::string_view kNotForwarded[] = {"Content-Length", "Expect",      "Authorization",
                                              "REMOTE_ADDR",    "REMOTE_PORT", "LOCAL_ADDR",
                                              "LOCAL_PORT"};

beast::string_view View(std::string_view text) { return {text.data(), text.size()}; }

bool Listed(std::string_view name, std::span<const std::string_view> names) {
  for (std::string_view listed : names) {
    if (beast::iequals(View(name), View(listed))) return true;
  }
  return false;
}

// The header names that "Connection" values name: they belong to this connection too.
template <class Values>
std::vector<std::string> NamedByConnection(const Values& values) {
  std::vector<std::string> named;
  for (std::string_view value : values) {
    while (!value.empty()) {
      const std::size_t comma = value.find(',');
      std::string_view token = value.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) {
        token.remove_prefix(1);
      }
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t'))
        token.remove_suffix(1);
      if (!token.empty()) named.emplace_back(token);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  return named;
}

bool OfOneConnection(std::string_view name, const std::vector<std::string>& named) {
  if (Listed(name, kHopByHopHeaders)) return true;
  for (const std::string& n : named) {
    if (beast::iequals(View(name), View(n))) return true;
  }
  return false;
}

// A connected blocking socket as Beast's synchronous algorithms take it. Its time limits are the
// socket's own (SO_RCVTIMEO, SO_SNDTIMEO): a wait that outlasts them fails with "timed out".
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      const net::mutable_buffer piece = *it;
      if (piece.size() == 0) continue;
      for (;;) {
        const ssize_t n = ::recv(fd_, piece.data(), piece.size(), 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        ec = Failure(errno);
        return 0;
      }
    }
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // All the buffers in one system call where they fit: a header and the first piece of a body
  // leave as one segment, not two that could wait on each other's acknowledgement.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    ec = {};
    std::array<iovec, 16> pieces{};
    std::size_t count = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && count < pieces.size(); ++it) {
      const net::const_buffer piece = *it;
      if (piece.size() == 0) continue;
      pieces[count++] = {const_cast<void*>(piece.data()), piece.size()};
    }
    if (count == 0) return 0;
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = count;
    for (;;) {
      const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      ec = Failure(errno);
      return 0;
    }
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  static error_code Failure(int err) {
    if (err == EAGAIN || err == EWOULDBLOCK) err = ETIMEDOUT;  // the socket's time limit
    return {err, boost::system::system_category()};
  }

  int fd_;
};

// What went wrong with the driver, as the 502 answer says it.
std::string Reason(const error_code& ec) {
  if (ec == net::error::eof || ec == http::error::end_of_stream ||
      ec == http::error::partial_message) {
    return "the driver closed the connection";
  }
  if (ec.category() == boost::system::system_category()) return SystemErrorText(ec.value());
  return ec.message();
}

void AnswerBadGateway(httplib::Response& res, const std::string& reason) {
  res.headers.clear();
  AnswerText(res, 502, "the model's driver did not answer: " + reason);
}

std::string PoolKey(const DriverAddress& driver) {
  return driver.unixSocket.empty() ? ":" + std::to_string(driver.port) : driver.unixSocket;
}

Result<FileDescriptor> Connect(const DriverAddress& driver) {
  const bool onUnixSocket = !driver.unixSocket.empty();
  FileDescriptor fd(::socket(onUnixSocket ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Fail(SystemErrorText(errno));
  const int on = 1;
  // Small requests and answers go out at once rather than wait for an acknowledgement.
  if (!onUnixSocket) ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const timeval limit{kWaitLimitSeconds, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in inet{};
  sockaddr_un local{};
  const sockaddr* address = reinterpret_cast<const sockaddr*>(&inet);
  socklen_t addressSize = sizeof inet;
  if (onUnixSocket) {
    if (driver.unixSocket.size() >= sizeof local.sun_path)
      return Fail(SystemErrorText(ENAMETOOLONG));
    local.sun_family = AF_UNIX;
    driver.unixSocket.copy(local.sun_path, driver.unixSocket.size());
    address = reinterpret_cast<const sockaddr*>(&local);
    addressSize = sizeof local;
  } else {
    inet.sin_family = AF_INET;
    inet.sin_port = htons(driver.port);
    inet.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  if (::connect(fd.get(), address, addressSize) == 0) return fd;
  if (errno != EINTR) return Fail(SystemErrorText(errno));
  // Interrupted, the connection goes on being made: wait for it and ask how it went.
  pollfd ready{fd.get(), POLLOUT, 0};
  int err = 0;
  socklen_t size = sizeof err;
  while (::poll(&ready, 1, -1) < 0 && errno == EINTR) {
  }
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
  if (err != 0) return Fail(SystemErrorText(err));
  return fd;
}

// Whether an idle connection was closed by the driver (or holds something it was never asked
// for), seen without waiting.
bool ClosedByDriver(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

// The driver's answer on its way to the client: the connection, what has been read of it, and
// the parser that reads the rest piece by piece as httplib asks for it.
struct DriverAnswer {
  DriverAnswer(DriverConnections& pool, DriverAddress driver, FileDescriptor fd)
      : pool(pool), driver(std::move(driver)), connection(std::move(fd)), stream(connection.get()) {
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kNoBodyLimit);
  }

  // Copies the next piece of the body to sink; false when the driver breaks off or the client
  // is gone. Once the body is whole, the connection goes back to the pool.
  bool Relay(httplib::DataSink& sink) {
    // Beast reads as much as the buffer has room for (512 bytes at least): room for a whole
    // piece, or a large answer would take a read and a write for every 512 bytes.
    if (buffer.capacity() < kBodyPiece) buffer.reserve(kBodyPiece);
    while (!parser.is_done()) {
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      error_code ec;
      http::read_some(stream, buffer, parser, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) return false;
      const std::size_t got = piece.size() - parser.get().body().size;
      if (got == 0) continue;
      if (!sink.write(piece.data(), got)) return false;
      break;
    }
    if (parser.is_done()) Finish();
    return true;
  }

  // The whole answer has been read: a connection the driver keeps open serves the next request.
  void Finish() {
    if (connection && requestSent && parser.keep_alive() && buffer.size() == 0) {
      pool.Give(driver, std::move(connection));
    }
    connection.Reset();
  }

  DriverConnections& pool;
  const DriverAddress driver;
  bool requestSent = false;  // whole: the connection is in step for another request
  FileDescriptor connection;
  SocketStream stream;
  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  std::array<char, kBodyPiece> piece{};
};

// The request as it goes to the driver: the client's method and headers, the driver's target.
http::request<http::buffer_body> DriverRequest(const httplib::Request& req,
                                               const std::string& target, bool hasBody) {
  http::request<http::buffer_body> out;
  out.method_string(View(req.method));
  out.target(View(target));
  out.version(11);
  std::vector<std::string_view> connectionValues;
  for (const auto& [name, value] : req.headers) {
    if (beast::iequals(View(name), "Connection")) connectionValues.push_back(value);
  }
  const std::vector<std::string> named = NamedByConnection(connectionValues);
  std::string forwardedFor;
  for (const auto& [name, value] : req.headers) {
    if (OfOneConnection(name, named) || Listed(name, kNotForwarded)) continue;
    if (beast::iequals(View(name), "X-Forwarded-For")) {
      forwardedFor += (forwardedFor.empty() ? "" : ", ") + value;
      continue;
    }
    out.insert(View(name), View(value));
  }
  forwardedFor += (forwardedFor.empty() ? "" : ", ") + req.remote_addr;
  out.set("X-Forwarded-For", View(forwardedFor));
  if (hasBody) {
    if (req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
      out.content_length(req.get_header_value<std::uint64_t>("Content-Length"));
    } else {
      out.chunked(true);
    }
  }
  out.body().data = nullptr;
  out.body().size = 0;
  out.body().more = hasBody;
  return out;
}

// Sends the request, its body taken from content as it arrives. The first error, if any.
error_code SendRequest(SocketStream& stream, http::request<http::buffer_body>& out,
                       const httplib::ContentReader* content) {
  http::request_serializer<http::buffer_body> serializer(out);
  error_code ec;
  // httplib hands the body over in reads of at most CPPHTTPLIB_RECV_BUFSIZ bytes. They are
  // gathered into pieces, so that a large body costs a few writes rather than one per read; a
  // shorter read means the client has sent no more for now, and what is gathered goes at once.
  std::string piece;
  auto send = [&](bool more) {
    out.body().data = piece.empty() ? nullptr : piece.data();
    out.body().size = piece.size();
    out.body().more = more;
    http::write(stream, serializer, ec);  // the header leaves with the first piece
    if (ec == http::error::need_buffer) ec = {};
    piece.clear();
    return !ec;
  };
  if (content != nullptr) {
    piece.reserve(kBodyPiece);
    const bool read = (*content)([&](const char* data, std::size_t size) {
      piece.append(data, size);
      return (piece.size() < kBodyPiece && size >= CPPHTTPLIB_RECV_BUFSIZ) || send(true);
    });
    if (ec) return ec;
    if (!read) return net::error::connection_aborted;  // the client broke off
  }
  send(false);
  return ec;
}

// The driver's status and headers on res, with a content provider for its body.
void AnswerFromDriver(std::shared_ptr<DriverAnswer> answer, httplib::Response& res) {
  auto& header = answer->parser.get();
  res.status = static_cast<int>(header.result_int());
  std::vector<std::string_view> connectionValues;
  for (const auto& field : header) {
    if (beast::iequals(field.name_string(), "Connection")) {
      connectionValues.emplace_back(field.value().data(), field.value().size());
    }
  }
  const std::vector<std::string> named = NamedByConnection(connectionValues);
  std::string contentType;
  for (const auto& field : header) {
    const std::string name(field.name_string());
    if (OfOneConnection(name, named) || beast::iequals(View(name), "Content-Length")) continue;
    if (beast::iequals(View(name), "Content-Type")) {
      contentType = std::string(field.value());
      continue;
    }
    res.headers.emplace(name, std::string(field.value()));
  }
  if (answer->parser.is_done()) {  // no body: 204, 304, or an empty one
    if (!contentType.empty()) res.set_header("Content-Type", contentType);
    answer->Finish();
    return;
  }
  const boost::optional<std::uint64_t> length = answer->parser.content_length();
  if (length && *length > 0) {
    res.set_content_provider(*length, contentType,
                             [answer](std::size_t, std::size_t, httplib::DataSink& sink) {
                               return answer->Relay(sink);
                             });
  } else {
    res.set_chunked_content_provider(contentType, [answer](std::size_t, httplib::DataSink& sink) {
      if (!answer->Relay(sink)) return false;
      if (answer->parser.is_done()) sink.done();
      return true;
    });
  }
  // httplib sets the type it is given, even an empty one: an answer without one stays without.
  if (contentType.empty()) res.headers.erase("Content-Type");
}

}  // namespace

Result<FileDescriptor> DriverConnections::Take(const DriverAddress& driver, bool& reused) {
  {
    std::lock_guard lock(mu_);
    auto found = idle_.find(PoolKey(driver));
    while (found != idle_.end() && !found->second.empty()) {
      FileDescriptor connection = std::move(found->second.back());
      found->second.pop_back();
      if (ClosedByDriver(connection.get())) continue;
      reused = true;
      return connection;
    }
  }
  reused = false;
  return Connect(driver);
}

void DriverConnections::Give(const DriverAddress& driver, FileDescriptor connection) {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (now - lastSweep_ > kSweepInterval) {
    // The connections of drivers that have ended since (they may never be asked again).
    lastSweep_ = now;
    for (auto it = idle_.begin(); it != idle_.end();) {
      std::erase_if(it->second, [](const FileDescriptor& fd) { return ClosedByDriver(fd.get()); });
      it = it->second.empty() ? idle_.erase(it) : std::next(it);
    }
  }
  std::vector<FileDescriptor>& idle = idle_[PoolKey(driver)];
  if (idle.size() < kIdlePerDriver) idle.push_back(std::move(connection));
}

void ForwardToDriver(DriverConnections& connections, const DriverAddress& driver,
                     const std::string& target, const httplib::Request& req,
                     const httplib::ContentReader* content, httplib::Response& res) {
  bool reused = false;
  Result<FileDescriptor> connection = connections.Take(driver, reused);
  if (!connection) return AnswerBadGateway(res, connection.error().message);
  auto answer = std::make_shared<DriverAnswer>(connections, driver, std::move(*connection));

  http::request<http::buffer_body> out = DriverRequest(req, target, content != nullptr);
  error_code ec = SendRequest(answer->stream, out, content);
  if (ec == net::error::connection_aborted) return AnswerBadGateway(res, "the client broke off");
  answer->requestSent = !ec;
  // A driver may answer before it has read the whole body (413 for one too large) and close the
  // connection under the rest: then its answer is the one to give, not the broken write.
  error_code answered;
  http::read_header(answer->stream, answer->buffer, answer->parser, answered);
  if (!answered) ec = {};
  if (!ec) ec = answered;
  if (ec && reused && content == nullptr) {
    // A kept connection the driver closed just as it was taken: once more on a new one (a
    // request whose body has been read cannot be sent again).
    Result<FileDescriptor> fresh = Connect(driver);
    if (!fresh) return AnswerBadGateway(res, fresh.error().message);
    answer = std::make_shared<DriverAnswer>(connections, driver, std::move(*fresh));
    out = DriverRequest(req, target, false);
    ec = SendRequest(answer->stream, out, nullptr);
    answer->requestSent = !ec;
    if (!ec) http::read_header(answer->stream, answer->buffer, answer->parser, ec);
  }
  if (ec) return AnswerBadGateway(res, Reason(ec));
  AnswerFromDriver(std::move(answer), res);
}

}  // namespace nimbo::emulator
