#include "common/model_logs.h"

#include <openssl/evp.h>

#include <algorithm>
#include <set>
#include <span>

#include "util/encoding.h"

namespace nimbo::emulator {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kShownPart = 32;

std::string PlainPart(const std::string& part) {
  std::string shown = part.substr(0, kShownPart);
  for (char& c : shown) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    if (!plain) c = '_';
  }
  return shown;
}

// The first 128 bits of the SHA-256 of the three values, each preceded by its length, in
// hexadecimal: nobody can choose a name that lands in another model's folder.
std::string KeyHash(const ModelKey& key) {
  std::string message;
  for (const std::string* part : {&key.user, &key.name, &key.tag}) {
    message += std::to_string(part->size()) + ":" + *part;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(message.data(), message.size(), digest, &size, EVP_sha256(), nullptr);
  return EncodeHex(std::span<const unsigned char>(digest, std::min(size, 16u)));
}

}  // namespace

std::string LogFolderName(const ModelKey& key) {
  return PlainPart(key.user) + "~" + PlainPart(key.name) + "~" + PlainPart(key.tag) + "~" +
         KeyHash(key);
}

Result<std::string> LogCursor::Next(std::size_t limit, std::uint64_t until) {
  if (position_ >= until) return std::string();
  Result<LogRead> read = log_->Read(position_, limit);
  if (!read) return std::unexpected(read.error());
  std::string piece;
  if (read->leftOut > 0) {
    if (lineOpen_) piece += '\n';
    piece += DroppedLine(read->leftOut);
    lineOpen_ = false;
  }
  const std::uint64_t textStart = read->next - read->text.size();
  if (textStart >= until) {
    read->text.clear();
    position_ = until;
  } else {
    if (read->next > until) read->text.resize(static_cast<std::size_t>(until - textStart));
    position_ = textStart + read->text.size();
  }
  if (!read->text.empty()) lineOpen_ = read->text.back() != '\n';
  piece += read->text;
  return piece;
}

ModelLogs::ModelLogs(fs::path root, std::uint64_t cap, SpaceReserve* reserve)
    : root_(std::move(root)), cap_(cap), reserve_(reserve) {
  std::error_code ignored;
  fs::create_directories(root_, ignored);
}

std::shared_ptr<CappedLog> ModelLogs::Of(const ModelKey& key) {
  std::lock_guard lock(mu_);
  std::shared_ptr<CappedLog>& log = logs_[key];
  if (!log) log = std::make_shared<CappedLog>(root_ / LogFolderName(key), cap_, reserve_);
  return log;
}

void ModelLogs::Remove(const ModelKey& key) {
  // Under the lock: a log of the same model asked for meanwhile must not take up the files
  // being removed.
  std::lock_guard lock(mu_);
  if (auto it = logs_.find(key); it != logs_.end()) {
    // Its readers see it removed; a log asked for from now on is a new one.
    it->second->Remove();
    logs_.erase(it);
  } else {
    std::error_code ignored;
    fs::remove_all(root_ / LogFolderName(key), ignored);
  }
}

void ModelLogs::KeepOnly(const std::vector<ModelKey>& models) {
  std::set<std::string> kept;
  for (const ModelKey& key : models) kept.insert(LogFolderName(key));
  std::vector<fs::path> gone;
  std::error_code ec;
  for (fs::directory_iterator it(root_, ec), end; !ec && it != end; it.increment(ec)) {
    if (!kept.contains(it->path().filename().string())) gone.push_back(it->path());
  }
  for (const fs::path& path : gone) fs::remove_all(path, ec);
}

}  // namespace nimbo::emulator
