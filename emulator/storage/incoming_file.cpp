/*
 * Collects an upload's bytes in memory, writes them in large pieces to a uniquely named temporary
 * file, and renames the finished file to its target. Callers use Create, then Append as often as
 * needed, then Keep last, because Keep closes the descriptor. path_ also marks ownership: while it
 * holds a name, the destructor unlinks that file, so dropping the object discards the upload.
 */
#include "storage/incoming_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "common/disk_full.h"
#include "util/os_error.h"

namespace nimbo::emulator {

namespace {

constexpr std::size_t kWriteBuffer = 1 << 20;  // what an upload holds in memory at most
constexpr std::string_view kUploadPrefix = "upload-";

}  // namespace

Result<> RemoveUnfinishedUploads(const std::string& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(kUploadPrefix)) continue;
    // A file that is already gone counts as removed.
    if (::unlink(it->path().c_str()) != 0 && errno != ENOENT) {
      return Fail("cannot remove an unfinished upload: " +
                  PathError("unlink", it->path().string(), errno));
    }
  }
  // The loop stops at the end of the directory and on a read error alike; ec tells the two apart.
  if (ec) return Fail("cannot read " + dir + ": " + ec.message());
  return {};
}

Result<IncomingFile> IncomingFile::Create(const std::string& dir) {
  // mkostemp overwrites the six X characters in place, so name holds the real path afterwards. The
  // prefix is what RemoveUnfinishedUploads looks for.
  std::string name = dir + "/" + std::string(kUploadPrefix) + "XXXXXX";
  FileDescriptor fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return Fail(PathError("create", name, errno));
  return IncomingFile(std::move(fd), std::move(name));
}

IncomingFile::IncomingFile(FileDescriptor fd, std::string path)
    : fd_(std::move(fd)), path_(std::move(path)) {
  buffer_.reserve(kWriteBuffer);
}

IncomingFile::IncomingFile(IncomingFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      path_(std::exchange(other.path_, {})),
      buffer_(std::move(other.buffer_)),
      noRoom_(other.noRoom_) {}

IncomingFile::~IncomingFile() {
  fd_.Reset();
  if (!path_.empty()) ::unlink(path_.c_str());
}

bool IncomingFile::Append(const char* data, std::size_t size) {
  buffer_.insert(buffer_.end(), data, data + size);
  return buffer_.size() < kWriteBuffer || Flush();
}

bool IncomingFile::Keep(const std::string& target) {
  if (!Flush()) return false;
  if (::close(fd_.Release()) != 0) {
    noRoom_ = IsNoRoom(errno);  // some file systems report a failed write only here
    return false;
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(target).parent_path(), ec);
  if (ec) {
    noRoom_ = IsNoRoom(ec.value());
    return false;
  }
  // rename replaces an existing target in one step, so a reader finds either the old object or the
  // whole new one.
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    noRoom_ = IsNoRoom(errno);
    return false;
  }
  path_.clear();
  return true;
}

bool IncomingFile::Flush() {
  std::string_view data(buffer_.data(), buffer_.size());
  // write may take only part of the data: if it accepts 4096 of 10000 bytes, the next round offers
  // the remaining 5904.
  while (!data.empty()) {
    const ssize_t written = ::write(fd_.get(), data.data(), data.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      noRoom_ = IsNoRoom(errno);
      buffer_.clear();
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  buffer_.clear();
  return true;
}

}  // namespace nimbo::emulator
