// The logs of every model, each a CappedLog in a folder of its own below the state directory's
// logs folder: what deployments write, the REST log route and the website read, and a model's
// deletion removes. The registry's lock is held only to find a model's log, never while one is
// written or read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/capped_log.h"
#include "common/store.h"

namespace nimbo::emulator {

/// The default cap of each model's log on disk.
inline constexpr std::uint64_t kDefaultLogLimit = 8 << 20;

/// The name of a model's folder below the logs folder: its user, name and tag as far as they
/// are plain (letters, digits, ".", "_", "-"; anything else "_", each cut at 32 bytes), and a
/// hash of the three exact values, so that no two models share a folder whatever their names
/// hold: "alice~sentiment~latest~0f3a...".
std::string LogFolderName(const ModelKey& key);

/// A reader going through one model's log a piece at a time, as the REST log route and the
/// website read it. Where the log dropped bytes the reader had not read yet, it is shown a line
/// saying how many, on a line of its own.
class LogCursor {
 public:
  LogCursor(std::shared_ptr<CappedLog> log, std::uint64_t from)
      : log_(std::move(log)), position_(from) {}

  /// The next piece: at most `limit` bytes of the log's text from the cursor on but not beyond
  /// position `until`, after the line about dropped bytes when there is one. Empty at `until`
  /// or at the end of the log.
  Result<std::string> Next(std::size_t limit, std::uint64_t until = UINT64_MAX);
  std::uint64_t position() const { return position_; }
  const CappedLog& log() const { return *log_; }

 private:
  std::shared_ptr<CappedLog> log_;
  std::uint64_t position_;
  bool lineOpen_ = false;  // the last piece ended inside a line
};

class ModelLogs {
 public:
  /// The logs kept below root (made when missing), each at most cap bytes on disk. reserve,
  /// when given, must outlive them (see CappedLog).
  ModelLogs(std::filesystem::path root, std::uint64_t cap, SpaceReserve* reserve = nullptr);
  ModelLogs(const ModelLogs&) = delete;
  ModelLogs& operator=(const ModelLogs&) = delete;

  /// The model's log, taken up from its folder the first time it is asked for.
  std::shared_ptr<CappedLog> Of(const ModelKey& key);
  void Append(const ModelKey& key, std::string_view text) { Of(key)->Append(text); }
  /// The model's log starts anew (a new deployment).
  void Restart(const ModelKey& key) { Of(key)->Restart(); }
  /// Removes the model's log (the model is deleted); a log asked for afterwards starts empty.
  void Remove(const ModelKey& key);
  /// Wakes the readers waiting for the model's log (its status changed, or a test ended them).
  void Wake(const ModelKey& key) { Of(key)->Wake(); }
  /// Removes the folders of every model not among `models` (left by a run that stopped between
  /// a model's deletion and its log's).
  void KeepOnly(const std::vector<ModelKey>& models);

  std::uint64_t cap() const { return cap_; }

 private:
  const std::filesystem::path root_;
  const std::uint64_t cap_;
  SpaceReserve* const reserve_;
  std::mutex mu_;  // guards logs_
  std::map<ModelKey, std::shared_ptr<CappedLog>> logs_;
};

}  // namespace nimbo::emulator
