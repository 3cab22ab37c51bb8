// One model's log on disk, capped as container runtimes cap theirs: its bytes in at most two
// segment files of half the cap each, the current one and the one before it; when the current one
// is full, the one before goes, and the oldest lines with it. Appends take this log's own lock
// only, so that a model writing as fast as it can never holds up anyone else's request, and
// reads copy out one piece at a time, so that no reader ever holds a whole log in memory.
//
// Bytes are addressed by their position in everything the log was ever given (in this run of
// the emulator and the runs before it): a reader keeps its position across pieces, and a
// reader overtaken by the cap learns how much it missed. A new deployment restarts the log (its
// files go) without restarting the positions, so a reader following across it goes on with the
// new lines.
//
// On a full disk the log is cut, with one line saying so (room for that line is allocated ahead
// of every write), and it goes on with a line saying how much was lost once there is room
// again, but only when the state directory's space reserve is held again first: the database's
// writes that free room come before any log.
//
// Files in the folder: BASE-START.log, both 16 hexadecimal digits: BASE the position where
// this deployment's log began, START the position of the segment's first byte.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/space_reserve.h"
#include "util/error.h"

namespace nimbo::emulator {

/// A piece of a log.
struct LogRead {
  /// Bytes of the log before text that this read leaves out: dropped past the cap before the
  /// reader reached them (Read), or not asked for (Tail). 0 when text starts where the read was
  /// asked to, or at the beginning of the log.
  std::uint64_t leftOut = 0;
  std::string text;
  /// The position after text, where the next read goes on.
  std::uint64_t next = 0;
};

/// The line a reader is shown where the cap dropped lines it had not read:
/// "nimbo-emulator: 12.30 MiB of older log dropped\n".
std::string DroppedLine(std::uint64_t bytes);

class CappedLog {
 public:
  /// The smallest cap: each segment holds at least one of the longest lines a driver's output
  /// is cut into (64 KiB).
  static constexpr std::uint64_t kSmallestCap = 128 << 10;
  /// Allocated ahead of the bytes written, so that the line that cuts the log on a full disk
  /// always has room.
  static constexpr std::uint64_t kCutLineRoom = 4096;

  /// The log kept in folder (made at the first append, with its parents, mode 0700), at most
  /// cap bytes on disk (at least kSmallestCap; its unused room ahead aside, at most
  /// kCutLineRoom a segment). What an earlier run left in the folder is taken up. reserve, when
  /// given, must outlive the log.
  CappedLog(std::filesystem::path folder, std::uint64_t cap, SpaceReserve* reserve = nullptr);
  CappedLog(const CappedLog&) = delete;
  CappedLog& operator=(const CappedLog&) = delete;

  /// Adds text at the end. Never fails: on a full disk the log is cut instead (above). An
  /// append longer than a segment is spread over segments.
  void Append(std::string_view text);
  /// A new log (a new deployment): the files go, positions go on.
  void Restart();
  /// Removes the files and the folder for good (the model is deleted): appends are dropped
  /// from now on, and waiting readers are woken.
  void Remove();

  /// Where a read of the whole log starts.
  std::uint64_t Begin() const;
  /// The position after the last byte written.
  std::uint64_t End() const;
  /// Whether Remove has run.
  bool Removed() const;

  /// At most limit bytes of the log from position `from` on (from Begin() when `from` lies
  /// beyond the end: a position of an earlier run). A position whose bytes were dropped reads on
  /// from the oldest byte kept, with leftOut saying how many were dropped after it; one from an
  /// earlier deployment reads from the current one's beginning. Empty text at the end. Fails
  /// only when a file cannot be read.
  Result<LogRead> Read(std::uint64_t from, std::size_t limit) const;
  /// The end of the log: its last `bytes` bytes at most, from the start of a line (unless the
  /// last line alone is longer), with leftOut the bytes of the log before it.
  Result<LogRead> Tail(std::size_t bytes) const;

  /// Waits until the log has grown beyond position, Wake is called, the log is removed, or
  /// timeout has passed.
  void WaitBeyond(std::uint64_t position, std::chrono::milliseconds timeout) const;
  /// Wakes every reader waiting in WaitBeyond (something they watch besides the log changed).
  void Wake();

 private:
  struct Segment {
    std::uint64_t start = 0;
    std::uint64_t size = 0;
  };
  // What a read needs, copied under the lock.
  struct Snapshot {
    std::uint64_t base = 0;
    std::uint64_t end = 0;
    std::optional<Segment> older, current;
    std::uint64_t FirstKept() const;
  };

  void TakeUpLocked();
  Snapshot SnapshotOf() const;
  // Reads [from, from + size) out of the snapshot's segments; false when a segment's file is
  // gone (the log moved on meanwhile).
  Result<bool> ReadSegments(const Snapshot& at, std::uint64_t from, std::size_t size,
                            std::string& out) const;
  std::filesystem::path PathOf(std::uint64_t base, const Segment& segment) const;

  // Writes text, rotating as needed; false at the first failure, with `written` the bytes of
  // text that made it.
  bool WriteLocked(std::string_view text, std::size_t& written);
  bool WritePieceLocked(std::string_view piece);
  bool ReserveLocked(int fd, std::uint64_t upTo);
  bool RotateLocked();
  void CutLocked(std::size_t lost);
  void RemoveFilesLocked();

  const std::filesystem::path folder_;
  const std::uint64_t segmentCap_;
  SpaceReserve* const reserve_;

  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable changed_;
  std::uint64_t base_ = 0;
  std::uint64_t end_ = 0;
  std::optional<Segment> older_, current_;
  std::uint64_t reservedTo_ = 0;  // bytes of the current segment's file allocated
  bool reserving_ = true;         // false on a file system that cannot allocate ahead
  bool cut_ = false;
  std::uint64_t lost_ = 0;  // bytes not written since the cut
  bool removed_ = false;
  std::uint64_t wakes_ = 0;
};

}  // namespace nimbo::emulator
