// Uploading a push's asset files: each file goes with one HTTP PUT to a signed URL that the
// service hands out for it, read from disk while it is sent, behind one progress bar for all.
// The files are measured before anything of the push happens, and each upload sends exactly what
// was measured: a file that changes meanwhile fails the push instead of being stored wrong.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "api/master_api.h"
#include "cli/progress_bar.h"
#include "repo/repo.h"
#include "util/error.h"
#include "util/file_descriptor.h"

namespace nimbo {

/// One asset file as it was measured before the push began.
struct AssetFile {
  std::string name;  // in the storage: the path relative to the repository root
  std::string path;  // on disk: the repository root joined with name
  std::int64_t size = 0;
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
};

/// Measures the asset files of a push (paths relative to repo.root, in upload order; a path may
/// come twice) before anything is torn down or pushed: each must be a regular file, or a link to
/// one, that can be opened for reading. Fails with "stat PATH: reason", "PATH is not a regular
/// file" or "open PATH: reason".
Result<std::vector<AssetFile>> MeasureAssets(const Repo& repo,
                                             const std::vector<std::string>& assets);

/// A byte source over one measured file that reports what it hands out, in pieces of at most
/// kPieceSize bytes: the progress of an upload. The file is read while it is sent, never held
/// whole, and exactly its measured size is handed out.
class ChunkedReader {
 public:
  /// Called with the size of each piece handed out, in order.
  using Callback = std::function<void(std::size_t bytes)>;
  static constexpr std::size_t kPieceSize = 1024;

  /// Opens the file for reading; fails with "open PATH: reason", or with the change error below
  /// when it is no longer the file that was measured.
  static Result<ChunkedReader> Open(const AssetFile& file, Callback callback = {});

  struct ReadResult {
    std::size_t count = 0;   // bytes written to the front of the destination
    bool endOfData = false;  // the file has no more bytes after these
  };

  /// Fills destination from the file as far as its measured size goes, and reports the bytes
  /// handed out to the callback in pieces of kPieceSize (the last one smaller): 2000 bytes into a
  /// large destination report 1024, then 976. endOfData comes with the read that hands out the
  /// last measured byte, and with 0 bytes on every read after it. An empty destination gives 0
  /// bytes and no end. A failing read is "read PATH: reason"; a file that ends early, has grown,
  /// or was modified since it was measured is "PATH changed during the push: ..." (checked once
  /// the last byte is read, before it is handed out).
  Result<ReadResult> Read(std::span<char> destination);

 private:
  ChunkedReader(FileDescriptor fd, AssetFile file, Callback callback);
  Result<> CheckUnchanged() const;

  FileDescriptor fd_;
  AssetFile file_;
  Callback callback_;
  std::int64_t remaining_ = 0;
  bool ended_ = false;
};

/// Uploads measured asset files, in list order, behind one progress bar for their total size:
/// each file gets its signed URL from urls.GetAssetURL(user, name, commit, file.name, "PUT") (the
/// signed-in user's client: the service signs for its owner only), and one PUT, which carries no
/// credentials of its own, with "Content-Type: application/octet-stream" and the file's bytes in
/// chunked transfer encoding (also for an empty file), sent again from its first byte after a
/// connection failure or a 502, 503 or 504 (RetryPolicy::SafeToRepeat), the bar stepping back with
/// it. The first failure ends the upload and is the error: the URL request's, the file's
/// (ChunkedReader), the transport's (with the URL's query, its signature, left out), or a storage
/// answer outside 2xx
/// ("the storage refused PATH with status N: BODY"). An empty list does nothing at all: no bar,
/// no request.
Result<> PushData(const MasterAPI& urls, const std::vector<AssetFile>& files,
                  const std::string& user, const std::string& name, const std::string& commit,
                  ProgressBarOutput barOutput = ProgressBarOutput::Stdout());

}  // namespace nimbo
