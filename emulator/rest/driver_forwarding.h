// Forwarding one request to a deployed model's driver (on its Unix socket, or a port of
// 127.0.0.1) and its answer back, both bodies streamed in pieces (never held whole), over
// keep-alive connections kept per driver.
// HTTP is read and written by Boost.Beast's parser and serializer, over plain blocking sockets
// inside the handler's thread of cpp-httplib.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "rest/deployments.h"
#include "util/error.h"
#include "util/file_descriptor.h"

namespace nimbo::emulator {

/// Idle keep-alive connections to the drivers, by address: a prediction takes one (or connects)
/// and gives it back once the driver's answer has been read whole. Thread-safe.
class DriverConnections {
 public:
  /// An idle connection to the driver that it has not closed meanwhile (reused set), or a new one
  /// (reused clear); fails with the reason ("connection refused").
  Result<FileDescriptor> Take(const DriverAddress& driver, bool& reused);
  /// Keeps the connection for the next request to the driver (a few per driver; more are
  /// closed). Now and then, drops the kept connections that their drivers have closed.
  void Give(const DriverAddress& driver, FileDescriptor connection);

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<FileDescriptor>> idle_;  // by the socket's path, or ":PORT"
  std::chrono::steady_clock::time_point lastSweep_;
};

/// Sends req to the driver under `target` (the driver's own path and query),
/// its body read from `content` as it arrives when content is given, with the client's headers
/// but those of one connection (Connection and the headers it names, Keep-Alive, TE, ...), and
/// Authorization (the service's token is not the model's to see), the client's address appended
/// to X-Forwarded-For. Sets res to the driver's status and headers, and to a content provider
/// that streams the driver's body to the client as httplib writes the answer. A driver that
/// cannot be reached, or breaks off before its answer's header, gives 502 with the reason.
void ForwardToDriver(DriverConnections& connections, const DriverAddress& driver,
                     const std::string& target, const httplib::Request& req,
                     const httplib::ContentReader* content, httplib::Response& res);

}  // namespace nimbo::emulator
