#include "common/connection.h"

#include <dirent.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace nimbo::emulator {

namespace {

std::optional<std::pair<std::string, int>> Endpoint(const sockaddr_storage& addr, socklen_t len) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return std::nullopt;
  }
  return std::make_pair(std::string(host), std::atoi(port));
}

}  // namespace

std::optional<int> ConnectionSocket(const httplib::Request& req) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return std::nullopt;
  std::optional<int> found;
  while (dirent* entry = ::readdir(fds)) {
    int fd = 0;
    const char* name = entry->d_name;
    auto [end, ec] = std::from_chars(name, name + std::strlen(name), fd);
    if (ec != std::errc() || *end != '\0') continue;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_storage peer{}, local{};
    socklen_t peerLen = sizeof peer, localLen = sizeof local;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
      continue;  // a listener, or not connected
    }
    auto p = Endpoint(peer, peerLen), l = Endpoint(local, localLen);
    if (p && l && p->first == req.remote_addr && p->second == req.remote_port &&
        l->second == req.local_port) {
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
