// An upload on its way into the asset storage: a temporary file in the storage's incoming
// directory, moved to its object's place once complete and removed otherwise.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/file_descriptor.h"

namespace nimbo::emulator {

/// Removes the uploads that an earlier run of the emulator left in dir unfinished (a kill stops
/// it before an upload's file is removed or kept). The run that calls it is the only one using
/// dir (the state directory's lock). Fails naming a file it cannot remove.
Result<> RemoveUnfinishedUploads(const std::string& dir);

class IncomingFile {
 public:
  /// A new empty file in dir. It is opened close-on-exec: the `git http-backend` programs that
  /// other threads start at the same time must not inherit it.
  static Result<IncomingFile> Create(const std::string& dir);
  IncomingFile(IncomingFile&& other) noexcept;
  IncomingFile& operator=(IncomingFile&&) = delete;
  ~IncomingFile();

  /// Adds bytes, written out a megabyte at a time; false when writing fails.
  bool Append(const char* data, std::size_t size);
  /// Completes the file and moves it to target (making its directories); false when that fails.
  bool Keep(const std::string& target);
  /// Whether the last failure of Append or Keep was the disk's (or the quota's) lack of room.
  bool NoRoom() const { return noRoom_; }

 private:
  IncomingFile(FileDescriptor fd, std::string path);
  bool Flush();

  FileDescriptor fd_;
  std::string path_;  // "" once kept
  std::vector<char> buffer_;
  bool noRoom_ = false;
};

}  // namespace nimbo::emulator
