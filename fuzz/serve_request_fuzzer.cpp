// A request to the local front of `nimbo serve` is outside input: anything on the network that
// reaches port 8081 may send any bytes. Each input is read as the front reads a request: Beast's
// request parser with the front's limits (src/front/limits.h: a head of at most 32 KiB, a body
// of any length in pieces of 64 KiB), then the front's routing, its clean-path redirect, the
// prediction route's reading and the model route's answer and log line (src/serve/routes.h), and
// the header policy the forwarding applies (src/front/header_policy.h). The socket code of the
// front (src/front/server.cpp, connection.cpp) is left out: the parser, the routing and the
// policy are what the bytes reach.
//
// The first byte sets how many bytes each read of the socket gives (0: all there are), so that
// requests split anywhere are read too. Beside crashes and sanitizer reports, a find is a route
// that breaks its promise: a redirect to a path that redirects again, a path variable that is
// empty, a log line that spans lines.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "front/header_policy.h"
#include "front/limits.h"
#include "model/value.h"
#include "serve/routes.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

using nimbo::front::kBodyPiece;
using nimbo::front::kHeadLimit;
using nimbo::front::kNoBodyLimit;

[[noreturn]] void Broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "serve_request_fuzzer: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// The client's socket: the input's bytes, at most `step` of them per read.
class InputSocket {
 public:
  InputSocket(std::string_view bytes, std::size_t step) : left_(bytes), step_(step) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    if (left_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    ec = {};
    const std::size_t offered = step_ == 0 ? left_.size() : std::min(step_, left_.size());
    const std::size_t n = asio::buffer_copy(buffers, asio::buffer(left_.data(), offered));
    left_.remove_prefix(n);
    return n;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view left_;
  std::size_t step_;
};

const nimbo::ModelRoute& ServedModel() {
  static const nimbo::ModelRoute route = [] {
    nimbo::Value config(nimbo::Value::Map{});
    config.Set("name", "m");
    config.Set("tag", "latest");
    nimbo::ModelRoute served{"alice", "m", "latest", {}};
    served.answer = nimbo::ModelAnswer(config);
    return served;
  }();
  return route;
}

void CheckRoute(std::string_view method, std::string_view target, const nimbo::Route& route) {
  using Kind = nimbo::Route::Kind;
  const std::string shown = std::string(method) + " " + std::string(target);
  switch (route.kind) {
    case Kind::Redirect: {
      if (route.location.empty() || route.location.front() != '/') {
        Broken("a redirect to no path", shown + " -> " + route.location);
      }
      const nimbo::Route followed = nimbo::MatchRoute(method, route.location);
      if (followed.kind == Kind::Redirect || followed.kind == Kind::BadRequest) {
        Broken("a redirect that does not end", shown + " -> " + route.location);
      }
      break;
    }
    case Kind::ModelAnswer:
    case Kind::Proxy:
      if (route.user.empty() || route.model.empty() || route.tag.empty()) {
        Broken("an empty path variable", shown);
      }
      if (nimbo::CleanURLPath(route.path) != route.path) Broken("an unclean path routed", shown);
      if (route.kind == Kind::Proxy && !route.upstreamTarget.starts_with('/')) {
        Broken("a driver's target that is no path", shown + " -> " + route.upstreamTarget);
      }
      break;
    case Kind::NotFound:
    case Kind::BadRequest:
      break;
  }
}

void Answer(std::string_view method, const nimbo::Route& route, unsigned version) {
  if (route.kind != nimbo::Route::Kind::ModelAnswer) return;
  bool matched = false;
  const nimbo::PlainAnswer answer =
      nimbo::AnswerModelRoute(ServedModel(), route.user, route.model, route.tag, matched);
  if (!matched) return;
  if (answer.status != 200) Broken("the served model's route does not answer 200", "");
  const std::string line = nimbo::RequestLogLine(
      "127.0.0.1:5000", method, route.path,
      "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10),
      {"Get model " + route.user + "/" + route.model + ":" + route.tag});
  if (line.find('\n') != line.size() - 1) Broken("a log line that spans lines", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return -1;
  InputSocket socket(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), data[0]);
  boost::beast::flat_buffer buffer;
  http::request_parser<http::buffer_body> parser;
  parser.header_limit(kHeadLimit);
  parser.body_limit(kNoBodyLimit);
  error_code ec;
  http::read_header(socket, buffer, parser, ec);
  if (ec) return 0;

  const auto& request = parser.get();
  const std::string_view method(request.method_string().data(), request.method_string().size());
  const std::string_view target(request.target().data(), request.target().size());
  const nimbo::Route route = nimbo::MatchRoute(method, target);
  CheckRoute(method, target, route);
  Answer(method, route, request.version());

  // The headers as the driver would get them: no header of the client's connection is left.
  if (route.kind == nimbo::Route::Kind::Proxy) {
    http::fields fields = static_cast<const http::fields&>(request);
    nimbo::front::RewriteRequestHeaders(fields, {}, "192.0.2.1");
    for (const auto& field : fields) {
      if (nimbo::front::IsHopByHop(field.name())) {
        Broken("a hop-by-hop header forwarded", std::string(field.name_string()));
      }
    }
  }

  // The body of a request for the driver, piece by piece as the front forwards it.
  if (route.kind == nimbo::Route::Kind::Proxy) {
    auto piece = std::make_unique<char[]>(kBodyPiece);
    while (!parser.is_done()) {
      parser.get().body().data = piece.get();
      parser.get().body().size = kBodyPiece;
      http::read_some(socket, buffer, parser, ec);
      if (ec == http::error::need_buffer) ec = {};
      if (ec) break;
    }
  }
  return 0;
}
