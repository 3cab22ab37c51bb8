// Uploading a push's asset files: each file goes with one HTTP PUT to a signed URL that the
// service hands out for it, read from disk while it is sent, behind one progress bar for all.
#pragma once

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

namespace nimbo {

/// A byte source over one file that reports what it hands out, in pieces of at most kPieceSize
/// bytes: the progress of an upload. The file is read while it is sent, never held whole.
class ChunkedReader {
 public:
  /// Called with the size of each piece handed out, in order.
  using Callback = std::function<void(std::size_t bytes)>;
  static constexpr std::size_t kPieceSize = 1024;

  /// Opens path for reading; fails with "open PATH: reason".
  static Result<ChunkedReader> Open(const std::string& path, Callback callback = {});

  ChunkedReader(ChunkedReader&& other) noexcept;
  ChunkedReader& operator=(ChunkedReader&& other) noexcept;
  ~ChunkedReader();

  struct ReadResult {
    std::size_t count = 0;   // bytes written to the front of the destination
    bool endOfData = false;  // the file has no more bytes after these
  };

  /// Fills destination from the file as far as the file goes, and reports the bytes handed out
  /// to the callback in pieces of kPieceSize (the last one smaller): 2000 bytes into a large
  /// destination report 1024, then 976. endOfData comes with the bytes of the read that reached
  /// the end of the file, and with 0 bytes on every read after it. An empty destination gives 0
  /// bytes and no end. A failing read is "read PATH: reason".
  Result<ReadResult> Read(std::span<char> destination);

 private:
  ChunkedReader(int fd, std::string path, Callback callback);

  int fd_ = -1;
  std::string path_;
  Callback callback_;
  bool ended_ = false;
};

/// Uploads the asset files of a push, in list order: assets are paths relative to repo.Path (a
/// path may come twice; it is then uploaded twice). First the size of every file is taken (a file
/// that cannot be looked up, or is not a regular file, is the error, before any request); then,
/// behind one progress bar for the total, each file gets its signed URL from
/// urls.GetAssetURL(user, name, commit, path, "PUT") (the signed-in user's client: the service
/// signs for its owner only), and one PUT, which carries no credentials of its own, with
/// "Content-Type: application/octet-stream" and the file's bytes in chunked transfer
/// encoding (also for an empty file). The first failure ends the upload and is the error: the URL
/// request's, the file's, the transport's (with the URL's query, its signature, left out), or a
/// storage answer outside 2xx ("the storage refused PATH with status N: BODY"). An empty list
/// does nothing at all: no bar, no request.
Result<> PushData(const Repo& repo, const MasterAPI& urls, const std::vector<std::string>& assets,
                  const std::string& user, const std::string& name, const std::string& commit,
                  ProgressBarOutput barOutput = ProgressBarOutput::Stdout());

}  // namespace nimbo
