#include "common/connection.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace nimbo::emulator {

namespace {

// An endpoint as /proc/net/tcp and tcp6 write it: the address's bytes read as 32-bit words in the
// machine's order, each in hexadecimal, then ":" and the port in hexadecimal. Which of the two
// tables holds it goes to v6.
std::optional<std::string> ProcEndpoint(const std::string& address, int port, bool& v6) {
  unsigned char bytes[16];
  v6 = ::inet_pton(AF_INET, address.c_str(), bytes) != 1;
  if (v6 && ::inet_pton(AF_INET6, address.c_str(), bytes) != 1) return std::nullopt;
  std::string text;
  char word[16];
  for (std::size_t at = 0; at < (v6 ? 16u : 4u); at += 4) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes + at, sizeof value);
    std::snprintf(word, sizeof word, "%08X", static_cast<unsigned>(value));
    text += word;
  }
  std::snprintf(word, sizeof word, ":%04X", static_cast<unsigned>(port));
  return text + word;
}

// The inode of the TCP socket with these two endpoints, from the kernel's table of connections.
std::optional<std::string> SocketInode(const httplib::Request& req) {
  bool localV6 = false, remoteV6 = false;
  const auto local = ProcEndpoint(req.local_addr, req.local_port, localV6);
  const auto remote = ProcEndpoint(req.remote_addr, req.remote_port, remoteV6);
  if (!local || !remote || localV6 != remoteV6) return std::nullopt;
  std::ifstream table(localV6 ? "/proc/self/net/tcp6" : "/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localField, remoteField, skipped, inode;
    fields >> slot >> localField >> remoteField;
    if (localField != *local || remoteField != *remote) continue;
    // st, tx_queue:rx_queue, tr:tm->when, retrnsmt, uid, timeout, then the inode.
    for (int i = 0; i < 6; ++i) fields >> skipped;
    if (fields >> inode) return inode;
  }
  return std::nullopt;
}

}  // namespace

// The socket is found by its inode's name among the descriptors' links: no call is made on any
// descriptor but the one found, which is the handler's own connection, open while it runs (other
// threads open and close theirs meanwhile).
std::optional<int> ConnectionSocket(const httplib::Request& req) {
  const std::optional<std::string> inode = SocketInode(req);
  if (!inode) return std::nullopt;
  const std::string want = "socket:[" + *inode + "]";
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return std::nullopt;
  std::optional<int> found;
  while (dirent* entry = ::readdir(fds)) {
    int fd = 0;
    const char* name = entry->d_name;
    auto [end, ec] = std::from_chars(name, name + std::strlen(name), fd);
    if (ec != std::errc() || *end != '\0') continue;
    char target[64];
    const std::string link = std::string("/proc/self/fd/") + name;
    const ssize_t size = ::readlink(link.c_str(), target, sizeof target);
    if (size > 0 && std::string_view(target, static_cast<std::size_t>(size)) == want) {
      found = fd;
      break;
    }
  }
  ::closedir(fds);
  return found;
}

void DropConnection(const httplib::Request& req) {
  if (std::optional<int> fd = ConnectionSocket(req)) ::shutdown(*fd, SHUT_RDWR);
}

void ResetSocket(int fd) {
  // Connecting a TCP socket to AF_UNSPEC disconnects it, with a reset for a connection that is
  // established; the descriptor stays open for httplib to close. (Closing with a zero linger
  // would do the same, but httplib shuts the connection down first, and the peer would read that
  // orderly end before the reset.)
  sockaddr disconnect{};
  disconnect.sa_family = AF_UNSPEC;
  ::connect(fd, &disconnect, sizeof disconnect);
}

bool PeerClosed(int fd, std::chrono::milliseconds wait) {
  pollfd watched{fd, POLLRDHUP, 0};
  if (::poll(&watched, 1, static_cast<int>(wait.count())) <= 0) return false;
  return (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace nimbo::emulator
