// Messages on the wire: the try-at-once socket operations, a message at hand sent whole in one
// write, and the one body relay for both directions (a request from the client to an upstream,
// an answer from an upstream to the client).
//
// The sockets are in non-blocking mode: every operation is first tried at once, and waits on the
// event loop only when the socket would block. A request or answer at hand, or a socket that
// takes the bytes, then costs no trip through the loop (each trip is a further epoll_wait). Each
// Try function returns false, with ec clear, when the socket would block: the caller then awaits
// the asynchronous form of the same operation, which takes up where the attempt stopped. (Plain
// functions rather than coroutines: Asio recycles one coroutine frame per thread, and allocates
// every further one.) Measured in bench/serve_proxy's setup: sending at once saves an epoll_wait
// per request on a single connection; parsing a head already at hand at once saves about 2,700
// instructions per request.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "front/asio.h"
#include "front/limits.h"

namespace nimbo::front {

/// Whether the attempt ended (done or failed); false with ec clear when the socket would block.
inline bool Settled(error_code& ec) {
  if (ec != asio::error::would_block && ec != asio::error::try_again) return true;
  ec = {};
  return false;
}

template <class Stream, class Serializer>
bool TryWrite(Stream& stream, Serializer& sr, error_code& ec) {
  http::write(stream, sr, ec);
  return Settled(ec);
}

template <class Stream, class Parser>
bool TryReadHeader(Stream& stream, beast::flat_buffer& buffer, Parser& parser, error_code& ec) {
  http::read_header(stream, buffer, parser, ec);
  return Settled(ec);
}

/// Two buffers sent as one: a head and the body that goes with it.
using HeadAndBody = std::array<asio::const_buffer, 2>;

/// Writes the buffers as far as the socket takes them now, advancing them past what went.
/// Returns false, with ec clear, when some are left for the asynchronous write.
template <class Stream>
bool TrySend(Stream& stream, HeadAndBody& buffers, error_code& ec) {
  while (buffers[0].size() + buffers[1].size() > 0) {
    std::size_t sent = stream.write_some(buffers, ec);
    if (ec) return Settled(ec);
    for (auto& buffer : buffers) {
      const std::size_t part = std::min(sent, buffer.size());
      buffer += part;
      sent -= part;
    }
  }
  return true;
}

/// The head of a message as it goes on the wire, in `out`: the start line, the headers in their
/// order, the empty line. (For a message sent whole, in place of Beast's serializer, whose
/// buffer sequences cost more than the rest of a small request's forwarding.)
template <bool isRequest>
void WriteHead(const http::header<isRequest>& h, std::string& out) {
  std::string_view first, second;  // the method and the target, or the reason
  if constexpr (isRequest) {
    first = StdView(h.method_string());
    second = StdView(h.target());
  } else {
    second = StdView(h.reason());
  }
  // The start line's fixed parts ("HTTP/1.1", " NNN " or two spaces) and the two line ends.
  std::size_t size = first.size() + second.size() + 17;
  for (const auto& field : h) size += field.name_string().size() + field.value().size() + 4;
  out.resize(size);
  char* at = out.data();
  auto put = [&at](std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    at += text.size();
  };
  const char version[] = {'H', 'T',
                          'T', 'P',
                          '/', static_cast<char>('0' + h.version() / 10),
                          '.', static_cast<char>('0' + h.version() % 10)};
  if constexpr (isRequest) {
    put(first);
    put(" ");
    put(second);
    put(" ");
    put({version, sizeof version});
  } else {
    const unsigned code = h.result_int();
    const char status[] = {' ', static_cast<char>('0' + code / 100 % 10),
                           static_cast<char>('0' + code / 10 % 10),
                           static_cast<char>('0' + code % 10), ' '};
    put({version, sizeof version});
    put({status, sizeof status});
    put(second);
  }
  put("\r\n");
  for (const auto& field : h) {
    put(StdView(field.name_string()));
    put(": ");
    put(StdView(field.value()));
    put("\r\n");
  }
  put("\r\n");
  out.resize(static_cast<std::size_t>(at - out.data()));
}

/// A message body taken whole from what was read with its head.
struct WholeBody {
  bool taken = false;    // the message is complete, its body in the piece
  std::size_t size = 0;  // the body's bytes in the piece
  error_code ec;         // the body could not be parsed
};

/// When the message has no body, or a Content-Length body that the buffer holds whole and that
/// fits in the piece, parses that body into `piece`: the message can then go out in one write.
/// Otherwise takes nothing, and the body is streamed (RelayMessage).
template <bool isRequest>
WholeBody TakeWholeBody(http::parser<isRequest, http::buffer_body>& parser,
                        beast::flat_buffer& buffer, char* piece) {
  if (parser.is_done()) return WholeBody{true, 0, {}};
  const auto length = parser.content_length();
  if (!length || *length > kBodyPiece || buffer.size() < *length) return WholeBody{};
  auto& body = parser.get().body();
  body.data = piece;
  body.size = kBodyPiece;
  WholeBody whole;
  buffer.consume(parser.put(buffer.data(), whole.ec));
  if (whole.ec == http::error::need_buffer) whole.ec = {};
  if (!whole.ec && !parser.is_done()) whole.ec = http::error::partial_message;
  whole.taken = !whole.ec;
  whole.size = kBodyPiece - body.size;
  return whole;
}

/// Which end of a relay failed, if one did.
struct RelayOutcome {
  error_code ec;
  bool readSide = false;  // reading the message's body failed, not writing it on
};

/// What a relay is about to do, for the caller's time limits (see RelayMessage).
enum class RelayStep { kRead, kWrite };

/// Streams a message whose header `parser` has read (and the caller rewritten) from `from` to
/// `to`: the header, then the body piece by piece through `piece` (kBodyPiece bytes), never
/// collected whole. The header goes out alone when no body is at hand yet, so that the other end
/// sees a streamed message at once; otherwise with the first piece. One loop for requests
/// (client to upstream) and answers (upstream to client), as Beast's own relay example has it.
/// `beforeWait(step)` runs before each wait on either socket, so that a caller can keep a time
/// limit on one side only.
template <bool isRequest, class From, class To, class BeforeWait>
Task<RelayOutcome> RelayMessage(From& from, beast::flat_buffer& fromBuffer,
                                http::parser<isRequest, http::buffer_body>& parser, To& to,
                                char* piece, BeforeWait beforeWait) {
  auto& message = parser.get();
  auto& body = message.body();
  http::serializer<isRequest, http::buffer_body> sr{message};
  error_code ec;
  if (!parser.is_done()) {
    // Body pieces are read in reads of up to a piece, not of what the header left room for.
    if (fromBuffer.capacity() < kBodyPiece) fromBuffer.reserve(kBodyPiece);
    if (fromBuffer.size() == 0) {
      body.data = nullptr;
      body.size = 0;
      body.more = true;
      http::write_header(to, sr, ec);
      if (!Settled(ec)) {
        beforeWait(RelayStep::kWrite);
        co_await http::async_write_header(to, sr, Into(ec));
      }
      if (ec) co_return RelayOutcome{ec, false};
    }
  }
  while (!sr.is_done()) {
    if (!parser.is_done()) {
      body.data = piece;
      body.size = kBodyPiece;
      http::read_some(from, fromBuffer, parser, ec);
      // Some bytes and then a would-block: send what came.
      const bool gotSome = body.size < kBodyPiece;
      if (!Settled(ec) && !gotSome) {
        beforeWait(RelayStep::kRead);
        co_await http::async_read_some(from, fromBuffer, parser, Into(ec));
      }
      if (ec == http::error::need_buffer) ec = {};  // the piece is full
      if (ec) co_return RelayOutcome{ec, true};
      const std::size_t got = kBodyPiece - body.size;
      body.data = piece;
      body.size = got;
      body.more = !parser.is_done();
      if (got == 0 && body.more) continue;  // nothing new to send yet
    } else {
      body.data = nullptr;
      body.size = 0;
      body.more = false;
    }
    if (!TryWrite(to, sr, ec)) {
      beforeWait(RelayStep::kWrite);
      co_await http::async_write(to, sr, Into(ec));
    }
    if (ec == http::error::need_buffer) ec = {};  // a piece went out; the next one is awaited
    if (ec) co_return RelayOutcome{ec, false};
  }
  co_return RelayOutcome{};
}

}  // namespace nimbo::front
