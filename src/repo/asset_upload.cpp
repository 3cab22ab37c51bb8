#include "repo/asset_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "api/http.h"
#include "util/os_error.h"

namespace nimbo {
namespace {

// libcurl sends what one read of the body returns as one HTTP chunk; a larger buffer than its
// 64 KiB default means fewer chunks, fewer reads and fewer system calls per GiB.
constexpr long kUploadBufferSize = 512 * 1024;
// How much of a refusing storage answer's body the error shows.
constexpr std::size_t kBodyShown = 200;

// The URL as errors may show it: its query holds the signature that grants the upload.
std::string WithoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The first line of a storage answer's body, shortened.
std::string BodyExcerpt(const std::string& body) {
  std::string line = body.substr(0, body.find_first_of("\r\n"));
  if (line.size() > kBodyShown) line = line.substr(0, kBodyShown) + "...";
  return line;
}

Result<> UploadOne(const MasterAPI& urls, const std::string& path, const std::string& asset,
                   const std::string& user, const std::string& name, const std::string& commit,
                   const ChunkedReader::Callback& progress) {
  auto url = urls.GetAssetURL(user, name, commit, asset, "PUT");
  if (!url) return std::unexpected(url.error());
  auto reader = ChunkedReader::Open(path, progress);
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
      return size + 1;  // ends the transfer
    }
    return read->count;
  };
  auto answer = Perform(request);
  if (readError) return std::unexpected(*readError);
  if (!answer) {
    return Fail(Replace(answer.error().message, *url, WithoutQuery(*url)));
  }
  if (answer->status < 200 || answer->status > 299) {
    std::string text =
        "the storage refused " + asset + " with status " + std::to_string(answer->status);
    if (std::string body = BodyExcerpt(answer->body); !body.empty()) text += ": " + body;
    return Fail(text);
  }
  return {};
}

}  // namespace

ChunkedReader::ChunkedReader(int fd, std::string path, Callback callback)
    : fd_(fd), path_(std::move(path)), callback_(std::move(callback)) {}

ChunkedReader::ChunkedReader(ChunkedReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      callback_(std::move(other.callback_)),
      ended_(other.ended_) {}

ChunkedReader& ChunkedReader::operator=(ChunkedReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    callback_ = std::move(other.callback_);
    ended_ = other.ended_;
  }
  return *this;
}

ChunkedReader::~ChunkedReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ChunkedReader> ChunkedReader::Open(const std::string& path, Callback callback) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return ChunkedReader(fd, path, std::move(callback));
}

Result<ChunkedReader::ReadResult> ChunkedReader::Read(std::span<char> destination) {
  if (destination.empty()) return ReadResult{0, false};
  if (ended_) return ReadResult{0, true};
  // The file is read straight into the destination, as much as it takes; the progress is then
  // reported piece by piece, as if each piece had been taken on its own.
  std::size_t count = 0;
  while (count < destination.size()) {
    ssize_t got = ::read(fd_, destination.data() + count, destination.size() - count);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path_, errno));
    }
    if (got == 0) {
      ended_ = true;
      break;
    }
    count += static_cast<std::size_t>(got);
  }
  if (callback_) {
    for (std::size_t reported = 0; reported < count; reported += kPieceSize) {
      callback_(std::min(kPieceSize, count - reported));
    }
  }
  return ReadResult{count, ended_};
}

Result<> PushData(const Repo& repo, const MasterAPI& urls, const std::vector<std::string>& assets,
                  const std::string& user, const std::string& name, const std::string& commit,
                  ProgressBarOutput barOutput) {
  if (assets.empty()) return {};

  // Every file is looked up before the first request, so a missing one costs no upload.
  std::vector<std::string> paths;
  std::int64_t totalSize = 0;
  for (const auto& asset : assets) {
    std::string path = repo.root + "/" + asset;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return Fail(PathError("stat", path, errno));
    // A pipe or a device would never end, or block the push.
    if (!S_ISREG(info.st_mode)) return Fail(path + " is not a regular file");
    totalSize += info.st_size;
    paths.push_back(std::move(path));
  }

  ProgressBar bar(totalSize, std::move(barOutput));
  bar.Start();
  std::int64_t totalRead = 0;
  const ChunkedReader::Callback progress = [&](std::size_t bytes) {
    totalRead += static_cast<std::int64_t>(bytes);
    bar.Set(totalRead);
  };
  for (std::size_t i = 0; i < assets.size(); ++i) {
    // On failure the bar stops where it is (its destructor ends the line) and the error follows.
    if (auto sent = UploadOne(urls, paths[i], assets[i], user, name, commit, progress); !sent) {
      return sent;
    }
  }
  bar.Finish();
  return {};
}

}  // namespace nimbo
