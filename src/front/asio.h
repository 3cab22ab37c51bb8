// The Beast and Asio names the front uses, bound to one event loop's executor type.
#pragma once

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <string_view>

namespace nimbo::front {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Every socket, timer and coroutine of the front is bound to its event loop's own executor type
// rather than Asio's type-erased default: no dynamic dispatch and no wrapping of every
// completion on the way through the loop.
using Executor = asio::io_context::executor_type;
/// A client's connection: the front listens on TCP.
using ClientSocket = asio::basic_stream_socket<tcp, Executor>;
/// A connection to an upstream: TCP or a Unix socket, one socket type for both.
using UpstreamProtocol = asio::generic::stream_protocol;
using UpstreamEndpoint = UpstreamProtocol::endpoint;
using UpstreamSocket = asio::basic_stream_socket<UpstreamProtocol, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;
template <class T = void>
using Task = asio::awaitable<T, Executor>;

using RequestParser = http::request_parser<http::buffer_body>;
using ResponseParser = http::response_parser<http::buffer_body>;

/// Beast 1.74 takes Boost's string_view.
inline beast::string_view View(std::string_view text) { return {text.data(), text.size()}; }
inline std::string_view StdView(beast::string_view text) { return {text.data(), text.size()}; }

/// The completion token of an awaited operation whose error goes to `ec` instead of a throw.
inline auto Into(error_code& ec) {
  return asio::redirect_error(asio::use_awaitable_t<Executor>(), ec);
}

}  // namespace nimbo::front
