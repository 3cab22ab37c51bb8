/*
 * Holds a descriptor under single ownership, with -1 for none, and moves whole files through raw
 * descriptors. The loops retry calls interrupted before any transfer and turn other failures into
 * errors naming the path. CopyAll tries the kernel first and falls back to a read loop that hands
 * each block to WriteAll.
 */
#include "util/file_descriptor.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include "util/os_error.h"

namespace nimbo {

FileDescriptor::~FileDescriptor() { Reset(); }

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // The source is emptied before Reset closes the descriptor held here, so the two objects never
  // both own one number.
  if (this != &other) Reset(std::exchange(other.fd_, -1));
  return *this;
}

int FileDescriptor::Release() noexcept { return std::exchange(fd_, -1); }

void FileDescriptor::Reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<> FileDescriptor::Close(std::string_view path) {
  // close is not retried after EINTR: on Linux the descriptor is gone whatever it returns.
  if (fd_ < 0) return {};
  // The member becomes -1 before the call, so the destructor cannot close the number again after
  // another open has reused it.
  if (::close(std::exchange(fd_, -1)) != 0) return Fail(PathError("close", path, errno));
  return {};
}

Result<> WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    // After a short write only the rest is offered again: 4 of 10 bytes written leaves 6.
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<std::string> ReadAll(int fd, std::string_view path, std::size_t limit) {
  std::string text;
  std::array<char, 65536> buffer{};
  while (text.size() < limit) {
    // Each request is capped by the room left, so the text never passes the limit: with 70000, a
    // full first read of 65536 leaves at most 4464.
    const ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), limit - text.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return text;
}

void RaiseOpenFileLimit() {
  rlimit limit{};
  // Raising the soft limit as far as the hard one needs no privilege.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

Result<std::uint64_t> CopyAll(int in, int out, std::string_view from, std::string_view to) {
  std::uint64_t copied = 0;
  for (;;) {
    // Null offsets make the kernel use and advance both descriptors' own positions, so each round
    // goes on where the last one stopped.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) {
      copied += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return copied;
    if (errno == EINTR) continue;
    // These errors mean the kernel cannot copy between this pair. The buffer loop takes over only
    // while nothing has been copied; later they count as failures.
    if (copied == 0 &&
        (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      break;
    }
    return Fail(PathError("copy", std::string(from) + " to " + std::string(to), errno));
  }
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", from, errno));
    if (n == 0) return copied;
    if (auto written =
            WriteAll(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)), to);
        !written) {
      return std::unexpected(written.error());
    }
    copied += static_cast<std::uint64_t>(n);
  }
}

}  // namespace nimbo
