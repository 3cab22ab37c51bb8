/*
 * Finds a path short enough for a Unix socket address and listens there. UnixSocketPath switches
 * to the descriptor form at the same length from which ListenAtUnixPath refuses a path.
 */
#include "driver_socket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "util/os_error.h"

namespace nimbo::emulator {

std::string UnixSocketPath(const std::string& folder, int folderDescriptor,
                           const std::string& name) {
  std::string path = folder + "/" + name;
  // Strictly less, to leave a byte for the closing NUL: with 108 bytes, a path of 107 fits and one
  // of 108 does not.
  if (path.size() < sizeof(sockaddr_un{}.sun_path)) return path;
  return "/proc/self/fd/" + std::to_string(folderDescriptor) + "/" + name;
}

Result<FileDescriptor> ListenAtUnixPath(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) {
    return Fail("the socket path " + path + " is too long for a Unix socket");
  }
  address.sun_family = AF_UNIX;
  // copy writes no NUL; the zeroed address supplies it.
  path.copy(address.sun_path, path.size());
  FileDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return Fail(PathError("socket", path, errno));
  ::unlink(path.c_str());
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fail(PathError("bind", path, errno));
  }
  if (::listen(socket.get(), SOMAXCONN) != 0) return Fail(PathError("listen", path, errno));
  return socket;
}

}  // namespace nimbo::emulator
