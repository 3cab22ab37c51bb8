// A file written under a temporary name beside its target and renamed over it only when whole:
// a reader never sees half of it, and a failure leaves what was there before untouched.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

#include "util/error.h"

namespace nimbo {

/// Owns the temporary file and removes it on every way out but a successful Commit. Move-only.
class ReplacingFile {
 public:
  /// A new temporary file in target's directory, with the mode `mode` less the umask (as open
  /// would create target). Fails with "open TARGET: reason".
  static Result<ReplacingFile> Create(const std::string& target, mode_t mode = 0666);

  ~ReplacingFile();
  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&& other) noexcept;
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  /// The stream to write the content to; stays owned by this object.
  std::FILE* stream() const { return stream_; }

  /// Flushes and syncs the content, closes the file and renames it over the target. Errors name
  /// the target ("write TARGET: reason", "rename TARGET: reason"); the temporary file is gone
  /// either way.
  Result<> Commit();

 private:
  ReplacingFile(std::string target, std::string temporary, std::FILE* stream)
      : target_(std::move(target)), temporary_(std::move(temporary)), stream_(stream) {}
  void Discard() noexcept;

  std::string target_;
  std::string temporary_;
  std::FILE* stream_ = nullptr;
};

}  // namespace nimbo
