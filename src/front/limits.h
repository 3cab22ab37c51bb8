// The front's fixed limits, the same for every host that runs it (`nimbo serve` and the
// emulator's REST port) and for the fuzz target that reads requests as the front does.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace nimbo::front {

/// Bodies travel in pieces of this size: never collected whole, in either direction.
inline constexpr std::size_t kBodyPiece = 64 * 1024;
/// The largest request or answer head (start line and headers), as nginx and Node allow about
/// as much. It also keeps every header value far below the 65,534 bytes that Beast 1.74's field
/// storage cannot hold (it throws).
inline constexpr std::uint32_t kHeadLimit = 32 * 1024;
/// Beast 1.74 reads boost::none as "no body at all": the largest integer is "no limit".
inline constexpr std::uint64_t kNoBodyLimit = std::numeric_limits<std::uint64_t>::max();
/// The first read of a request: most requests fit whole.
inline constexpr std::size_t kFirstRead = 16 * 1024;

/// A connection closed with a request body still unread is drained for at most this long (and
/// this much), so that the client reads the answer instead of a connection reset under the body
/// it is still sending.
inline constexpr auto kDrainTime = std::chrono::seconds(2);
inline constexpr std::size_t kDrainBytes = 256 * 1024 * 1024;

/// The default time limits of a front: waiting for a request's head and reading it (idle
/// keep-alive time included), and a request's body and answer from its head on.
inline constexpr auto kDefaultHeadLimit = std::chrono::seconds(30);
inline constexpr auto kDefaultExchangeLimit = std::chrono::hours(1);
/// How long the front's own answer after a time limit (504) may take to write.
inline constexpr auto kLateAnswerLimit = std::chrono::seconds(5);

}  // namespace nimbo::front
