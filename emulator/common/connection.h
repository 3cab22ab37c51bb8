// The connection that carries a request, for the answers that break it on purpose (a dropped
// upload, the faults a test arms): httplib gives handlers no access to their socket, so it is
// found by its two endpoints in the kernel's table of connections, then among the process's
// descriptors by its inode.
#pragma once

#include <httplib.h>

#include <chrono>
#include <optional>

namespace nimbo::emulator {

/// The descriptor of the socket that carries req; nothing when it cannot be found. It stays
/// httplib's: the caller may act on the connection, never close the descriptor.
std::optional<int> ConnectionSocket(const httplib::Request& req);

/// Ends req's connection without an answer: the peer reads the end of the stream (what a server
/// that closes early looks like; clients say "Empty reply from server").
void DropConnection(const httplib::Request& req);

/// Aborts the connection on fd (a ConnectionSocket) at once: the peer gets a reset (RST), and
/// whatever it has not read yet of the answer is lost ("Connection reset by peer").
void ResetSocket(int fd);

/// Waits up to `wait` for the peer of the connection on fd to close or reset it; whether it has.
bool PeerClosed(int fd, std::chrono::milliseconds wait);

}  // namespace nimbo::emulator
