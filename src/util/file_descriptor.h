// Owning an open file descriptor, and the loops that read or write a whole file through one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "util/error.h"

namespace nimbo {

/// Owns one open file descriptor and closes it on every way out. Move-only; -1 means none.
class FileDescriptor {
 public:
  FileDescriptor() noexcept = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  explicit operator bool() const noexcept { return fd_ >= 0; }
  int get() const noexcept { return fd_; }
  /// Gives the descriptor up without closing it (to an owner that closes it, e.g. fdopen).
  int Release() noexcept;
  /// Closes the descriptor held (if any), without a word of its result, and holds fd instead.
  void Reset(int fd = -1) noexcept;
  /// Closes the descriptor now and says whether that worked: on some file systems a failed
  /// write shows only at close. path names the file in the error ("close PATH: reason").
  Result<> Close(std::string_view path);

 private:
  int fd_ = -1;
};

/// Writes all of data to fd, going on after short writes and interrupted calls. Fails with
/// "write PATH: reason".
Result<> WriteAll(int fd, std::string_view data, std::string_view path);

/// Reads fd to its end, going on after interrupted calls, but no more than limit bytes: a caller
/// that refuses what is larger than N bytes asks for N + 1 and looks at the size. Fails with
/// "read PATH: reason".
Result<std::string> ReadAll(int fd, std::string_view path,
                            std::size_t limit = std::numeric_limits<std::size_t>::max());

/// Copies in, from its position to its end, to out: in the kernel where it can
/// (copy_file_range), else through a buffer. The bytes copied; fails naming from and to.
Result<std::uint64_t> CopyAll(int in, int out, std::string_view from, std::string_view to);

/// Raises this process's limit of open files to its hard limit, as servers do (each connection
/// holds a descriptor or more; the usual soft limit of 1024 would cap them low). Left as it is
/// when it cannot be raised.
void RaiseOpenFileLimit();

}  // namespace nimbo
