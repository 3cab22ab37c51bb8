/*
 * Writes new content for a target to a temporary file beside it, in the same directory because
 * rename cannot cross file systems. Create hands over an open stream, the caller fills it, and
 * Commit puts the file in place. A non-null stream_ means there is still a temporary file to
 * remove: Commit, Discard and a move each clear it, so the destructor does nothing afterwards.
 */
#include "util/replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "util/file_descriptor.h"
#include "util/os_error.h"

namespace nimbo {
namespace {

// The process's umask, read through /proc so that it is never changed, not even for a moment.
mode_t CurrentUmask() {
  FileDescriptor status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (status) {
    auto text = ReadAll(status.get(), "/proc/self/status", 1 << 16);
    if (text) {
      const auto at = text->find("\nUmask:");
      if (at != std::string::npos) {
        // Skips the 7 characters of "\nUmask:"; strtoul passes over the white space and reads
        // octal, so "0022" gives 022.
        return static_cast<mode_t>(std::strtoul(text->c_str() + at + 7, nullptr, 8) & 0777);
      }
    }
  }
  return 022;
}

}  // namespace

Result<ReplacingFile> ReplacingFile::Create(const std::string& target, mode_t mode) {
  std::string temporary = target + ".tmp.XXXXXX";
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));  // created with mode 0600
  if (!fd) return Fail(PathError("open", target, errno));
  const auto discard = [&](const char* operation) {
    // Saved first, since unlink may overwrite errno.
    const int error = errno;
    ::unlink(temporary.c_str());
    return Fail(PathError(operation, target, error));
  };
  // With mode 0666 and umask 022 the file gets 0644.
  if (::fchmod(fd.get(), mode & ~CurrentUmask()) != 0) return discard("chmod");
  std::FILE* stream = ::fdopen(fd.get(), "w");
  if (stream == nullptr) return discard("open");
  // The stream owns the descriptor from here; keeping it in fd too would close it twice.
  fd.Release();
  return ReplacingFile(target, std::move(temporary), stream);
}

ReplacingFile::~ReplacingFile() { Discard(); }

ReplacingFile::ReplacingFile(ReplacingFile&& other) noexcept
    : target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      stream_(std::exchange(other.stream_, nullptr)) {}

ReplacingFile& ReplacingFile::operator=(ReplacingFile&& other) noexcept {
  if (this != &other) {
    // Must come before the paths are replaced, or this object's own temporary file would be left
    // behind.
    Discard();
    target_ = std::move(other.target_);
    temporary_ = std::move(other.temporary_);
    stream_ = std::exchange(other.stream_, nullptr);
  }
  return *this;
}

void ReplacingFile::Discard() noexcept {
  if (stream_ == nullptr) return;
  std::fclose(std::exchange(stream_, nullptr));
  ::unlink(temporary_.c_str());
}

Result<> ReplacingFile::Commit() {
  std::FILE* stream = std::exchange(stream_, nullptr);
  if (stream == nullptr) return Fail("write " + target_ + ": the file was already closed");
  const auto discard = [&](const char* operation, int error) {
    ::unlink(temporary_.c_str());
    return Fail(PathError(operation, target_, error));
  };
  // fflush hands the buffer to the kernel and fsync sends it to the disk, both before the rename,
  // so that the target's name never moves to content not yet stored.
  if (std::fflush(stream) != 0 || ::fsync(::fileno(stream)) != 0) {
    const int error = errno;
    std::fclose(stream);
    return discard("write", error);
  }
  if (std::fclose(stream) != 0) return discard("write", errno);
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return discard("rename", errno);
  return {};
}

}  // namespace nimbo
