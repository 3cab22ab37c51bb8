// Room kept on the state directory's disk for the writes that free room. When the disk fills
// up, a teardown or a delete still has to record itself in the database, whose write-ahead log
// may need a few pages more than the disk has left; the reserve is a file of a fixed size that
// is given back to the disk for those writes, and made again once there is room.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>

namespace nimbo::emulator {

class SpaceReserve {
 public:
  /// Enough for the write-ahead log frames of a few hundred changed pages.
  static constexpr std::uint64_t kDefaultSize = 1 << 20;

  /// The reserve kept in the file at path (made now when it is missing or short, and there is
  /// room for it; Held() says whether there was).
  explicit SpaceReserve(std::filesystem::path path, std::uint64_t size = kDefaultSize);
  SpaceReserve(const SpaceReserve&) = delete;
  SpaceReserve& operator=(const SpaceReserve&) = delete;

  /// Whether the room is kept now.
  bool Held() const;
  /// Gives the room back to the disk (removes the file); whether there was any to give.
  bool Release();
  /// Takes the room again when the disk has it; whether it is held afterwards. A disk that had
  /// no room is asked again only after a pause, so that callers on a busy path may call this
  /// on every write; `now` asks at once (after something freed room).
  enum class Attempt { kWhenDue, kNow };
  bool Restore(Attempt attempt = Attempt::kWhenDue);

  const std::filesystem::path& path() const { return path_; }

 private:
  bool MakeLocked();

  const std::filesystem::path path_;
  const std::uint64_t size_;
  mutable std::mutex mu_;
  bool held_ = false;
  std::chrono::steady_clock::time_point nextAttempt_{};
};

}  // namespace nimbo::emulator
