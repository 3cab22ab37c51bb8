#include "common/space_reserve.h"

#include <fcntl.h>
#include <unistd.h>

#include "util/file_descriptor.h"

namespace nimbo::emulator {

namespace {

// How long a disk without room is left alone before it is asked again.
constexpr std::chrono::seconds kRetryPause{1};

}  // namespace

SpaceReserve::SpaceReserve(std::filesystem::path path, std::uint64_t size)
    : path_(std::move(path)), size_(size) {
  std::lock_guard lock(mu_);
  MakeLocked();
}

bool SpaceReserve::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

bool SpaceReserve::Release() {
  std::lock_guard lock(mu_);
  const bool was = held_;
  ::unlink(path_.c_str());
  held_ = false;
  nextAttempt_ = std::chrono::steady_clock::now() + kRetryPause;
  return was;
}

bool SpaceReserve::Restore(Attempt attempt) {
  std::lock_guard lock(mu_);
  if (held_) return true;
  if (attempt == Attempt::kWhenDue && std::chrono::steady_clock::now() < nextAttempt_) {
    return false;
  }
  return MakeLocked();
}

bool SpaceReserve::MakeLocked() {
  FileDescriptor fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  // The blocks are allocated, not only promised: a file system that cannot allocate ahead has
  // them written by posix_fallocate, so that giving the file up frees real room.
  held_ = fd && ::posix_fallocate(fd.get(), 0, static_cast<off_t>(size_)) == 0;
  if (!held_) {
    // Half a reserve would be counted as a whole one; none is kept instead.
    ::unlink(path_.c_str());
    nextAttempt_ = std::chrono::steady_clock::now() + kRetryPause;
  }
  return held_;
}

}  // namespace nimbo::emulator
