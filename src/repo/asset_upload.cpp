#include "repo/asset_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "api/http.h"
#include "util/file_descriptor.h"
#include "util/os_error.h"
#include "util/quote.h"

namespace nimbo {
namespace {

// libcurl sends what one read of the body returns as one HTTP chunk; a larger buffer than its
// 64 KiB default means fewer chunks, fewer reads and fewer system calls per GiB.
constexpr long kUploadBufferSize = 512 * 1024;

// The storage's answer when it has no room for the file: nothing but room helps, so the push
// says so in its own words.
constexpr int kInsufficientStorage = 507;

// The URL as errors may show it: its query holds the signature that grants the upload.
std::string WithoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

Result<> UploadOne(const MasterAPI& urls, const AssetFile& file, const std::string& user,
                   const std::string& name, const std::string& commit,
                   const ChunkedReader::Callback& progress,
                   const std::function<void(std::int64_t bytes)>& stepBack,
                   const RetryPolicy& retry) {
  auto url = urls.GetAssetURL(user, name, commit, file.name, "PUT");
  if (!url) return std::unexpected(url.error());
  std::int64_t sentOfFile = 0;
  const ChunkedReader::Callback counted = [&](std::size_t bytes) {
    sentOfFile += static_cast<std::int64_t>(bytes);
    progress(bytes);
  };
  auto reader = ChunkedReader::Open(file, counted);
  if (!reader) return std::unexpected(reader.error());

  std::optional<Error> readError;
  HttpRequest request;
  request.method = "PUT";
  request.url = *url;
  request.headers.push_back("Content-Type: application/octet-stream");
  request.upload_buffer_size = kUploadBufferSize;
  request.read_body = [&](char* buffer, std::size_t size) -> std::size_t {
    auto read = reader->Read({buffer, size});
    if (!read) {
      readError = read.error();
      // Ends the transfer before the body's last chunk: the storage keeps nothing of it.
      return size + 1;
    }
    return read->count;
  };
  // The PUT replaces one object: it is safe to send again, from the file's first byte, with the
  // bar stepping back by what this file had counted.
  request.retry = retry;
  request.restart_body = [&]() -> Result<> {
    stepBack(std::exchange(sentOfFile, 0));
    auto again = ChunkedReader::Open(file, counted);
    if (!again) return std::unexpected(again.error());
    *reader = std::move(*again);
    return {};
  };
  auto answer = Perform(request);
  if (readError) return std::unexpected(*readError);
  if (!answer) {
    return Fail(Replace(answer.error().message, *url, WithoutQuery(*url)));
  }
  if (answer->status == kInsufficientStorage) {
    return Fail("the storage is full (507) while uploading " + file.name);
  }
  if (answer->status < 200 || answer->status > 299) {
    std::string text =
        "the storage refused " + file.name + " with status " + std::to_string(answer->status);
    // The storage's own words: the first line of its answer, as much of it as an error shows.
    const std::string_view body = answer->body;
    const std::string_view firstLine = body.substr(0, body.find_first_of("\r\n"));
    if (!firstLine.empty()) text += ": " + VisibleExcerpt(firstLine, kShownOutsideText);
    return Fail(text);
  }
  return {};
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The refusal of a file that is no longer what was measured, judged by what fstat says now.
Result<> UnchangedSince(const AssetFile& file, const struct stat& now) {
  const std::string changed = file.path + " changed during the push: ";
  if (now.st_dev != file.device || now.st_ino != file.inode) {
    return Fail(changed + "it was replaced after the push began");
  }
  if (now.st_size != file.size) {
    return Fail(changed + "it had " + std::to_string(file.size) +
                " bytes when the push began and has " + std::to_string(now.st_size) + " now");
  }
  if (!SameTime(now.st_mtim, file.modified)) {
    return Fail(changed + "it was modified after the push began");
  }
  return {};
}

}  // namespace

Result<std::vector<AssetFile>> MeasureAssets(const Repo& repo,
                                             const std::vector<std::string>& assets) {
  std::vector<AssetFile> files;
  files.reserve(assets.size());
  for (const auto& asset : assets) {
    AssetFile file;
    file.name = asset;
    file.path = repo.root + "/" + asset;
    struct stat info {};
    if (::stat(file.path.c_str(), &info) != 0) return Fail(PathError("stat", file.path, errno));
    // A pipe or a device would never end, or block the push.
    if (!S_ISREG(info.st_mode)) return Fail(file.path + " is not a regular file");
    FileDescriptor readable(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!readable) return Fail(PathError("open", file.path, errno));
    file.size = info.st_size;
    file.device = info.st_dev;
    file.inode = info.st_ino;
    file.modified = info.st_mtim;
    files.push_back(std::move(file));
  }
  return files;
}

ChunkedReader::ChunkedReader(FileDescriptor fd, AssetFile file, Callback callback)
    : fd_(std::move(fd)),
      file_(std::move(file)),
      callback_(std::move(callback)),
      remaining_(file_.size) {}

Result<ChunkedReader> ChunkedReader::Open(const AssetFile& file, Callback callback) {
  FileDescriptor fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(PathError("open", file.path, errno));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  ChunkedReader reader(std::move(fd), file, std::move(callback));
  if (auto same = reader.CheckUnchanged(); !same) return std::unexpected(same.error());
  return reader;
}

Result<> ChunkedReader::CheckUnchanged() const {
  struct stat now {};
  if (::fstat(fd_.get(), &now) != 0) return Fail(PathError("stat", file_.path, errno));
  return UnchangedSince(file_, now);
}

Result<ChunkedReader::ReadResult> ChunkedReader::Read(std::span<char> destination) {
  if (destination.empty()) return ReadResult{0, false};
  if (ended_) return ReadResult{0, true};
  // The file is read straight into the destination, as much as it takes and no further than its
  // measured size; the progress is then reported piece by piece, as if each piece had been taken
  // on its own.
  const std::size_t want = std::min(destination.size(), static_cast<std::size_t>(remaining_));
  std::size_t count = 0;
  while (count < want) {
    ssize_t got = ::read(fd_.get(), destination.data() + count, want - count);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", file_.path, errno));
    }
    if (got == 0) {
      // Shorter than measured: fstat says by how much.
      if (auto same = CheckUnchanged(); !same) return std::unexpected(same.error());
      return Fail(file_.path + " changed during the push: it ended early");
    }
    count += static_cast<std::size_t>(got);
  }
  remaining_ -= static_cast<std::int64_t>(count);
  if (remaining_ == 0) {
    // Appended to, rewritten in place or truncated behind our back: what was read is not the
    // file that was measured, and must not be stored as if it were.
    if (auto same = CheckUnchanged(); !same) return std::unexpected(same.error());
    ended_ = true;
  }
  if (callback_) {
    for (std::size_t reported = 0; reported < count; reported += kPieceSize) {
      callback_(std::min(kPieceSize, count - reported));
    }
  }
  return ReadResult{count, ended_};
}

Result<> PushData(const MasterAPI& urls, const std::vector<AssetFile>& files,
                  const std::string& user, const std::string& name, const std::string& commit,
                  ProgressBarOutput barOutput) {
  if (files.empty()) return {};
  std::int64_t totalSize = 0;
  for (const auto& file : files) totalSize += file.size;

  // On a terminal the bar's line stays open while it is redrawn: a retry notice ends it first,
  // and the bar goes on below the notice.
  RetryPolicy retry = RetryPolicy::SafeToRepeat();
  if (barOutput.isTerminal && retry.notify) {
    retry.notify = [endLine = barOutput.write, say = retry.notify](const std::string& line) {
      endLine("\n");
      say(line);
    };
  }
  ProgressBar bar(totalSize, std::move(barOutput));
  bar.Start();
  std::int64_t totalRead = 0;
  const ChunkedReader::Callback progress = [&](std::size_t bytes) {
    totalRead += static_cast<std::int64_t>(bytes);
    bar.Set(totalRead);
  };
  const auto stepBack = [&](std::int64_t bytes) {
    totalRead -= bytes;
    bar.Set(totalRead);
  };
  for (const auto& file : files) {
    // On failure the bar stops where it is (its destructor ends the line) and the error follows.
    if (auto sent = UploadOne(urls, file, user, name, commit, progress, stepBack, retry); !sent) {
      return sent;
    }
  }
  bar.Finish();
  return {};
}

}  // namespace nimbo
