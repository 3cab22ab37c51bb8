// The local HTTP front of a served model: it answers the service's model route itself and
// forwards the prediction route to the driver, both bodies streamed (the front of src/front, one
// event loop per core, a keep-alive connection to the driver per client connection).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "front/limits.h"
#include "serve/routes.h"
#include "util/error.h"

namespace nimbo {

/// The one header that every answer forwarded from the driver carries (and the front's own
/// answers when the driver fails it), and no other answer.
inline constexpr std::string_view kProxyMarkerHeader = "X-Nimbo-Proxy";
inline constexpr std::string_view kProxyMarkerValue = "nimbo-serve";

struct FrontSettings {
  /// Every address, and any Host: containers and other machines reach the local serve by
  /// whatever name they have for this one. It runs predictions of the user's own model and holds
  /// no token and no control route, so unlike the emulator's listeners it refuses no Host (a web
  /// page that rebinds a name to it reaches what any machine on the network reaches).
  std::string listenAddress = "0.0.0.0";
  unsigned short listenPort = 8081;
  std::string driverHost = "localhost";
  unsigned short driverPort = 5900;
  /// How long reading a request's body, and writing its answer, may take; past it, a driver that
  /// has not answered gets the client a 504.
  std::chrono::steady_clock::duration ioLimit = front::kDefaultExchangeLimit;
  /// How long a connection may wait for the head of its next request (its start line and
  /// headers) and read it, idle keep-alive time included.
  std::chrono::steady_clock::duration headLimit = front::kDefaultHeadLimit;
  /// The most connections served at once; 0: as many as the open-file limit leaves room for.
  std::size_t maxConnections = 0;
  unsigned threads = 0;  // event loops; 0: one per core
};

/// What one driver of the front is still used for after the front moved on to another (see
/// LocalFront::SwitchDriver): requests that began on it run to their end there.
class DriverInUse {
 public:
  DriverInUse() = default;
  explicit DriverInUse(std::weak_ptr<const void> driver) : driver_(std::move(driver)) {}
  /// Whether no request uses it any more (nor ever will: new ones go to its successor).
  bool Released() const { return driver_.expired(); }

 private:
  std::weak_ptr<const void> driver_;
};

class LocalFront {
 public:
  /// Binds and listens (SO_REUSEADDR only: a port another program holds is refused). Fails with
  /// "listen tcp 0.0.0.0:8081: bind: address already in use" and the like. Serves nothing until
  /// Start().
  static Result<std::unique_ptr<LocalFront>> Listen(const FrontSettings& settings,
                                                    ModelRoute route);
  /// Stops serving at once (in-flight requests are cut) and waits for its threads.
  ~LocalFront();
  LocalFront(const LocalFront&) = delete;
  LocalFront& operator=(const LocalFront&) = delete;

  /// The port it listens on (the one asked for, or the one the system chose for port 0).
  unsigned short Port() const;
  /// Starts the event loops on threads of their own. Call it with SIGINT and SIGTERM blocked:
  /// the threads inherit the signal mask.
  void Start();
  /// Graceful stop: stops listening, closes idle connections, lets running requests finish and
  /// then closes their connections. Fails with "context deadline exceeded" when they are not all
  /// done within `limit`.
  Result<> Shutdown(std::chrono::steady_clock::duration limit);

  /// From now on, new requests are forwarded to the driver on 127.0.0.1:`driverPort` (where a
  /// driver on this machine listens), and the model route answers `route`; requests already on
  /// their way to the previous driver finish there. Safe while the front serves. Returns what the
  /// previous driver is still used for; ReleasedFd() becomes readable once it is released.
  DriverInUse SwitchDriver(unsigned short driverPort, ModelRoute route);
  /// An event descriptor (eventfd) that becomes readable whenever a previous driver is
  /// released; read it (8 bytes) to clear it.
  int ReleasedFd() const;

  struct Impl;

 private:
  explicit LocalFront(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Whether the driver takes connections on one of the addresses the front forwards to, and
/// holds them open as a server waiting for a request does.
bool DriverListens(const FrontSettings& settings);

/// Fails when another program holds the driver's port on an address the front forwards to:
/// "Cannot start the driver: port 5900 is already in use by another program (127.0.0.1:5900)".
/// Checked before the driver starts, so that the front never forwards to a program that is not
/// the driver.
Result<> CheckDriverPortFree(const FrontSettings& settings);

}  // namespace nimbo
