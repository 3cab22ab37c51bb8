// Raw HTTP over real sockets for the tests of the fronts: a blocking client, and a scripted
// upstream on TCP or a Unix socket that can do what a well-behaved server never does.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace nimbo::testing {

/// Sends all of data (less when the peer goes).
void SendAll(int fd, const std::string& data);

/// Reads up to and including the blank line that ends a head; empty when the peer closed first.
std::string ReadHead(int fd);

/// Reads exactly `size` bytes of a body; fewer when the peer closes first.
std::string ReadBytes(int fd, std::size_t size);

/// Whether the peer closes (or resets) the connection within `limit`, sending nothing first.
bool PeerClosesWithin(int fd, std::chrono::milliseconds limit);

/// An answer with a Content-Length body: "HTTP/1.1 200 OK" unless told otherwise.
std::string Answer(const std::string& body, const std::string& status = "200 OK");

/// A blocking client socket on 127.0.0.1:port, closed with its owner; reads wait 5 s at most.
class RawClient {
 public:
  explicit RawClient(unsigned short port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void Send(const std::string& data) { SendAll(fd_, data); }
  /// Everything until the front closes the connection (or 5 s pass).
  std::string ReadToEnd();
  /// One answer with a Content-Length body (or none).
  std::string ReadAnswer();
  /// Whether the front closes the connection within `limit` (it sends nothing before).
  bool ClosedWithin(std::chrono::milliseconds limit) { return PeerClosesWithin(fd_, limit); }
  /// Closes the connection now.
  void Close();

 private:
  int fd_;
  bool connected_ = false;
};

/// An upstream on 127.0.0.1 and a free port, or on a Unix socket, that runs its script on each
/// connection it accepts, one connection after the other, on a thread of its own. The script
/// gets the connection and its number (0 for the first).
class ScriptedUpstream {
 public:
  using Script = std::function<void(int fd, int number)>;
  /// On TCP.
  explicit ScriptedUpstream(Script script);
  /// On the Unix socket at `path`.
  ScriptedUpstream(const std::string& path, Script script);
  ~ScriptedUpstream();
  ScriptedUpstream(const ScriptedUpstream&) = delete;
  ScriptedUpstream& operator=(const ScriptedUpstream&) = delete;

  unsigned short port() const { return port_; }
  int connections() const { return connections_; }

 private:
  void Serve();

  Script script_;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace nimbo::testing
