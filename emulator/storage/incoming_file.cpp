#include "storage/incoming_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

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
    if (::unlink(it->path().c_str()) != 0 && errno != ENOENT) {
      return Fail("cannot remove an unfinished upload: " +
                  PathError("unlink", it->path().string(), errno));
    }
  }
  if (ec) return Fail("cannot read " + dir + ": " + ec.message());
  return {};
}

Result<IncomingFile> IncomingFile::Create(const std::string& dir) {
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
      buffer_(std::move(other.buffer_)) {}

IncomingFile::~IncomingFile() {
  fd_.Reset();
  if (!path_.empty()) ::unlink(path_.c_str());
}

bool IncomingFile::Append(const char* data, std::size_t size) {
  buffer_.insert(buffer_.end(), data, data + size);
  return buffer_.size() < kWriteBuffer || Flush();
}

bool IncomingFile::Keep(const std::string& target) {
  if (!Flush() || !fd_.Close(path_)) return false;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(target).parent_path(), ec);
  if (ec || ::rename(path_.c_str(), target.c_str()) != 0) return false;
  path_.clear();
  return true;
}

bool IncomingFile::Flush() {
  const bool written =
      WriteAll(fd_.get(), std::string_view(buffer_.data(), buffer_.size()), path_).has_value();
  buffer_.clear();
  return written;
}

}  // namespace nimbo::emulator
