#include "common/capped_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <vector>

#include "cli/progress_bar.h"
#include "util/file_descriptor.h"
#include "util/os_error.h"

namespace nimbo::emulator {

namespace {

namespace fs = std::filesystem;

// How far ahead of the bytes written a segment's file is allocated at a time.
constexpr std::uint64_t kReserveStep = 64 << 10;
// How often a read starts again when the log moved on under it (a segment dropped between the
// look at the segments and the read of one).
constexpr int kReadAttempts = 8;

const std::string_view kCutLine =
    "nimbo-emulator: the disk is full: the log stops here until there is room again\n";

std::string ResumedLine(std::uint64_t lost) {
  return "nimbo-emulator: " + FormatBytes(static_cast<std::int64_t>(lost)) +
         " of log lost while the disk was full\n";
}

std::string SegmentName(std::uint64_t base, std::uint64_t start) {
  char name[48];
  std::snprintf(name, sizeof name, "%016" PRIx64 "-%016" PRIx64 ".log", base, start);
  return name;
}

// BASE and START of a segment's file name; nothing for any other name.
std::optional<std::pair<std::uint64_t, std::uint64_t>> ParseSegmentName(const std::string& name) {
  if (name.size() != 16 + 1 + 16 + 4 || name[16] != '-' || !name.ends_with(".log")) {
    return std::nullopt;
  }
  auto hex = [&name](std::size_t at) -> std::optional<std::uint64_t> {
    std::uint64_t value = 0;
    for (std::size_t i = at; i < at + 16; ++i) {
      const char c = name[i];
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return std::nullopt;
      value = value << 4 | static_cast<std::uint64_t>(digit);
    }
    return value;
  };
  auto base = hex(0), start = hex(17);
  if (!base || !start) return std::nullopt;
  return std::pair{*base, *start};
}

// Writes all of data at offset; false (errno set) at the first failure.
bool WriteAt(int fd, std::string_view data, std::uint64_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

std::string DroppedLine(std::uint64_t bytes) {
  return "nimbo-emulator: " + FormatBytes(static_cast<std::int64_t>(bytes)) +
         " of older log dropped\n";
}

std::uint64_t CappedLog::Snapshot::FirstKept() const {
  if (older) return older->start;
  if (current) return current->start;
  return end;
}

CappedLog::CappedLog(fs::path folder, std::uint64_t cap, SpaceReserve* reserve)
    : folder_(std::move(folder)), segmentCap_(std::max(cap, kSmallestCap) / 2), reserve_(reserve) {
  std::lock_guard lock(mu_);
  TakeUpLocked();
}

void CappedLog::TakeUpLocked() {
  // BASE -> START -> size, of every segment file found.
  std::map<std::uint64_t, std::map<std::uint64_t, std::uint64_t>> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    const auto parsed = ParseSegmentName(it->path().filename().string());
    struct stat info {};
    if (!parsed || ::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    found[parsed->first][parsed->second] = static_cast<std::uint64_t>(info.st_size);
  }
  if (found.empty()) return;
  // The latest deployment's log; what a restart cut short left of earlier ones goes.
  const auto latest = std::prev(found.end());
  base_ = latest->first;
  for (auto it = found.begin(); it != latest; ++it) {
    for (const auto& [start, size] : it->second) {
      ::unlink(PathOf(it->first, {start, size}).c_str());
    }
  }
  std::vector<Segment> segments;
  for (const auto& [start, size] : latest->second) segments.push_back({start, size});
  while (segments.size() > 2 ||
         (segments.size() == 2 && segments[0].start + segments[0].size != segments[1].start)) {
    ::unlink(PathOf(base_, segments.front()).c_str());
    segments.erase(segments.begin());
  }
  current_ = segments.back();
  if (segments.size() == 2) older_ = segments.front();
  end_ = current_->start + current_->size;
}

fs::path CappedLog::PathOf(std::uint64_t base, const Segment& segment) const {
  return folder_ / SegmentName(base, segment.start);
}

void CappedLog::Append(std::string_view text) {
  if (text.empty()) return;
  std::lock_guard lock(mu_);
  if (removed_) return;
  const std::size_t given = text.size();
  std::string resumed;
  if (cut_) {
    // While the database's reserve is given up, its writes need the room more than the log.
    if (reserve_ != nullptr && !reserve_->Restore()) {
      lost_ += text.size();
      return;
    }
    // The line that says what was lost goes with the text, or neither does: the room allocated
    // ahead stays there for the next cut.
    resumed = ResumedLine(lost_) + std::string(text);
    text = resumed;
  }
  std::size_t written = 0;
  const bool whole = WriteLocked(text, written);
  if (cut_ && written == 0) {
    lost_ += given;
    return;
  }
  cut_ = false;
  lost_ = 0;
  if (!whole) CutLocked(text.size() - written);
  changed_.notify_all();
}

bool CappedLog::WriteLocked(std::string_view text, std::size_t& written) {
  written = 0;
  while (written < text.size()) {
    const std::string_view rest = text.substr(written);
    if (!current_ || (current_->size > 0 && current_->size + rest.size() > segmentCap_)) {
      if (!RotateLocked()) return false;
    }
    const std::string_view piece = rest.substr(0, segmentCap_ - current_->size);
    if (!WritePieceLocked(piece)) return false;
    written += piece.size();
  }
  return true;
}

bool CappedLog::WritePieceLocked(std::string_view piece) {
  FileDescriptor fd(::open(PathOf(base_, *current_).c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd && errno == ENOENT) {
    // The files were removed behind the log's back: what they held is gone, the log goes on.
    older_.reset();
    current_.reset();
    if (!RotateLocked()) return false;
    fd.Reset(::open(PathOf(base_, *current_).c_str(), O_WRONLY | O_CLOEXEC));
  }
  if (!fd || !ReserveLocked(fd.get(), current_->size + piece.size() + kCutLineRoom)) return false;
  if (!WriteAt(fd.get(), piece, current_->size)) {
    // A line is written whole or not at all: what part of it made it goes again.
    [[maybe_unused]] int ignored = ::ftruncate(fd.get(), static_cast<off_t>(current_->size));
    return false;
  }
  current_->size += piece.size();
  end_ += piece.size();
  return true;
}

bool CappedLog::ReserveLocked(int fd, std::uint64_t upTo) {
  if (!reserving_ || upTo <= reservedTo_) return true;
  const std::uint64_t target =
      std::max(upTo, std::min(reservedTo_ + kReserveStep, segmentCap_ + kCutLineRoom));
  for (;;) {
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(reservedTo_),
                    static_cast<off_t>(target - reservedTo_)) == 0) {
      reservedTo_ = target;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EOPNOTSUPP || errno == ENOSYS) {
      reserving_ = false;  // the file system cannot: appends go without room ahead
      return true;
    }
    return false;
  }
}

bool CappedLog::RotateLocked() {
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno == ENOENT) {
    std::error_code ignored;
    fs::create_directories(folder_.parent_path(), ignored);
    ::mkdir(folder_.c_str(), 0700);
  }
  const Segment next{end_, 0};
  // The new file first: when it cannot be made, the log keeps what it has.
  const FileDescriptor fd(::open(PathOf(base_, next).c_str(),
                                 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return false;
  if (older_) ::unlink(PathOf(base_, *older_).c_str());
  if (current_ && reservedTo_ > current_->size) {
    // The room allocated ahead of a full segment is given back.
    const FileDescriptor full(::open(PathOf(base_, *current_).c_str(), O_WRONLY | O_CLOEXEC));
    if (full) {
      ::fallocate(full.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                  static_cast<off_t>(current_->size),
                  static_cast<off_t>(reservedTo_ - current_->size));
    }
  }
  older_ = current_;
  current_ = next;
  reservedTo_ = 0;
  return true;
}

void CappedLog::CutLocked(std::size_t lost) {
  cut_ = true;
  lost_ = lost;
  if (!current_) return;
  // Into the room allocated ahead, which is there for this line.
  const FileDescriptor fd(::open(PathOf(base_, *current_).c_str(), O_WRONLY | O_CLOEXEC));
  if (fd && WriteAt(fd.get(), kCutLine, current_->size)) {
    current_->size += kCutLine.size();
    end_ += kCutLine.size();
  }
}

void CappedLog::Restart() {
  std::lock_guard lock(mu_);
  if (removed_) return;
  RemoveFilesLocked();
  base_ = end_;
  changed_.notify_all();
}

void CappedLog::Remove() {
  std::lock_guard lock(mu_);
  removed_ = true;
  RemoveFilesLocked();
  changed_.notify_all();
}

void CappedLog::RemoveFilesLocked() {
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
  older_.reset();
  current_.reset();
  reservedTo_ = 0;
  cut_ = false;
  lost_ = 0;
}

std::uint64_t CappedLog::Begin() const {
  std::lock_guard lock(mu_);
  return base_;
}

std::uint64_t CappedLog::End() const {
  std::lock_guard lock(mu_);
  return end_;
}

bool CappedLog::Removed() const {
  std::lock_guard lock(mu_);
  return removed_;
}

CappedLog::Snapshot CappedLog::SnapshotOf() const {
  std::lock_guard lock(mu_);
  return {base_, end_, older_, current_};
}

Result<bool> CappedLog::ReadSegments(const Snapshot& at, std::uint64_t from, std::size_t size,
                                     std::string& out) const {
  for (const std::optional<Segment>& segment : {at.older, at.current}) {
    if (!segment || size == 0 || from >= segment->start + segment->size) continue;
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(size, segment->start + segment->size - from));
    const fs::path path = PathOf(at.base, *segment);
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd && errno == ENOENT) return false;
    if (!fd) return Fail(PathError("open", path.string(), errno));
    const std::size_t had = out.size();
    out.resize(had + n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd.get(), out.data() + had + got, n - got,
                                static_cast<off_t>(from - segment->start + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Fail(PathError("read", path.string(), errno));
      if (r == 0) return false;  // shorter than it was: the log started again meanwhile
      got += static_cast<std::size_t>(r);
    }
    from += n;
    size -= n;
  }
  return true;
}

Result<LogRead> CappedLog::Read(std::uint64_t from, std::size_t limit) const {
  for (int attempt = 1;; ++attempt) {
    const Snapshot at = SnapshotOf();
    LogRead read;
    std::uint64_t position = from > at.end ? at.base : from;
    const std::uint64_t kept = at.FirstKept();
    if (position < kept) {
      // Bytes of an earlier deployment's log are not this one's to count.
      read.leftOut = kept - std::max(position, at.base);
      position = kept;
    }
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(limit, at.end - position));
    Result<bool> complete = ReadSegments(at, position, size, read.text);
    if (!complete) return std::unexpected(complete.error());
    if (*complete) {
      read.next = position + read.text.size();
      return read;
    }
    if (attempt == kReadAttempts) return Fail("the log of " + folder_.string() + " kept moving");
  }
}

Result<LogRead> CappedLog::Tail(std::size_t bytes) const {
  for (int attempt = 1;; ++attempt) {
    const Snapshot at = SnapshotOf();
    const std::uint64_t kept = at.FirstKept();
    std::uint64_t from = std::max(kept, at.end - std::min<std::uint64_t>(bytes, at.end));
    // One byte more before the cut, to see whether it falls at the start of a line.
    const std::uint64_t readFrom = from > kept ? from - 1 : from;
    LogRead read;
    Result<bool> complete =
        ReadSegments(at, readFrom, static_cast<std::size_t>(at.end - readFrom), read.text);
    if (!complete) return std::unexpected(complete.error());
    if (*complete) {
      if (readFrom < from) {
        const std::size_t newline = read.text.find('\n');
        // Skipped to the next line's start, unless the last line alone is longer than asked.
        const std::size_t skip =
            newline == std::string::npos || newline + 1 == read.text.size() ? 1 : newline + 1;
        read.text.erase(0, skip);
        from = readFrom + skip;
      }
      read.leftOut = from - at.base;
      read.next = at.end;
      return read;
    }
    if (attempt == kReadAttempts) return Fail("the log of " + folder_.string() + " kept moving");
  }
}

void CappedLog::WaitBeyond(std::uint64_t position, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  const std::uint64_t seen = wakes_;
  changed_.wait_for(lock, timeout, [&] { return end_ > position || wakes_ != seen || removed_; });
}

void CappedLog::Wake() {
  std::lock_guard lock(mu_);
  ++wakes_;
  changed_.notify_all();
}

}  // namespace nimbo::emulator
