/*
 * Stores objects uploaded by signed PUT requests as files below a root folder, and lets tests
 * inspect, slow down or break those uploads. SignedUrl and Put compute the same Signature with a
 * key drawn in Open, so a URL works only with the service object that made it. Put checks the
 * request, streams the body into an IncomingFile under incoming, and renames it below objects,
 * from where ReadObject serves it. Each outcome of Put adds an entry to uploads_. The control
 * handlers change the URL lifetime, the upload rate and the armed failure, which Put and SignedUrl
 * read under mu_.
 */
#include "storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "answers.h"
#include "json_fields.h"
#include "request_record.h"
#include "util/secret.h"

namespace nimbo::emulator {

namespace {

using httplib::Request;
using httplib::Response;

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kWriteBuffer = 1 << 20;  // what an upload holds in memory at most

// Two lowercase digits for each byte, high half first: 0x3f gives "3f".
std::string Hex(const unsigned char* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// Encodes a single segment: a "/" inside it would become "%2F", so callers split a path first and
// add the separators themselves. The loop variable is unsigned so that bytes from 0x80 up index
// the digit table correctly: the bytes C3 A9 give "%C3%A9".
std::string PercentEncode(const std::string& segment) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Keeps empty parts, which PlainPath relies on to refuse leading, trailing and doubled slashes:
// "a//b" gives "a", "" and "b", and an empty path gives one empty part. For the last part the
// length passed to substr is far too large, and substr cuts it at the end of the string.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// A segment that names one level below the storage root and nothing else.
bool PlainSegment(const std::string& s) {
  // A NUL is refused because the file calls take C strings: the path would end there and name
  // another file than the one that was checked.
  return !s.empty() && s != "." && s != ".." && s.find('\0') == std::string::npos &&
         s.find('/') == std::string::npos;
}

// Must hold for whatever is appended to the root folder, since a ".." part would lead out of it.
bool PlainPath(const std::string& path) {
  for (const auto& part : Split(path)) {
    if (!PlainSegment(part)) return false;
  }
  return true;
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Numeric host and port, so no name lookup takes place and the text can be compared with the
// address and port httplib puts into the request.
std::optional<std::pair<std::string, int>> Endpoint(const sockaddr_storage& addr, socklen_t len) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return std::nullopt;
  }
  return std::make_pair(std::string(host), std::atoi(port));
}

// Shuts down the connection that carried req, without an answer: httplib gives handlers no
// access to their socket, so it is found among the process's descriptors by its two endpoints.
void DropConnection(const Request& req) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return;
  while (dirent* entry = ::readdir(fds)) {
    int fd = 0;
    const char* name = entry->d_name;
    auto [end, ec] = std::from_chars(name, name + std::strlen(name), fd);
    // Skips "." and "..", which are no numbers. The descriptor opendir itself holds is a directory
    // and drops out at the socket test below.
    if (ec != std::errc() || *end != '\0') continue;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_storage peer{}, local{};
    socklen_t peerLen = sizeof peer, localLen = sizeof local;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
      continue;
    }
    auto p = Endpoint(peer, peerLen), l = Endpoint(local, localLen);
    // The peer's address and port together with the local port single out the connection. It is
    // shut down, not closed: httplib still owns the descriptor, and closing it here would free its
    // number for reuse while httplib goes on using it.
    if (p && l && p->first == req.remote_addr && p->second == req.remote_port &&
        l->second == req.local_port) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  ::closedir(fds);
}

// An incoming object: a temporary file in the incoming directory, removed unless kept.
class IncomingFile {
 public:
  // mkstemp writes the unique name over the X's in place, hence the mutable data(). Two uploads of
  // the same object thus fill separate files, and the one renamed last stays.
  static std::optional<IncomingFile> Create(const std::string& dir) {
    std::string name = dir + "/upload-XXXXXX";
    int fd = ::mkstemp(name.data());
    if (fd < 0) return std::nullopt;
    return IncomingFile(fd, std::move(name));
  }
  // Takes over the descriptor and leaves -1 behind, so that only one destructor closes it.
  // Buffered bytes are not carried over: move a file only before its first Append, as Create does.
  IncomingFile(IncomingFile&& o) noexcept
      : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), kept_(o.kept_) {
    buffer_.reserve(kWriteBuffer);
  }
  ~IncomingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_ && !path_.empty()) ::unlink(path_.c_str());
  }
  // Collects small chunks and writes once 1 MiB or more has gathered. A true result may therefore
  // mean that the bytes are only buffered; Keep writes out the rest.
  bool Append(const char* data, std::size_t size) {
    buffer_.insert(buffer_.end(), data, data + size);
    return buffer_.size() < kWriteBuffer || Flush();
  }
  // Completes the file and moves it to target; false when that fails.
  bool Keep(const std::string& target) {
    // The close is checked because a delayed write error may show only there. fd_ becomes -1
    // before the call, so that the destructor does not close the number a second time, whatever
    // the result.
    if (!Flush() || ::close(std::exchange(fd_, -1)) != 0) return false;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(target).parent_path(), ec);
    // Both folders lie below the same root, so the rename moves the finished file in one step and
    // replaces an earlier object of that name. Until kept_ is set, a failure leaves the temporary
    // file to the destructor, which removes it.
    if (ec || ::rename(path_.c_str(), target.c_str()) != 0) return false;
    kept_ = true;
    return true;
  }

 private:
  IncomingFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    buffer_.reserve(kWriteBuffer);
  }
  bool Flush() {
    std::size_t done = 0;
    // write may take fewer bytes than offered, so the loop goes on from `done`; a call interrupted
    // by a signal is repeated.
    while (done < buffer_.size()) {
      ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    return true;
  }

  int fd_ = -1;
  std::string path_;
  bool kept_ = false;
  std::vector<char> buffer_;
};

}  // namespace

// An empty root asks for a temporary folder, which the destructor removes again; a named root is
// left in place with its objects.
Result<std::unique_ptr<StorageService>> StorageService::Open(const std::string& root) {
  unsigned char key[kKeySize];
  if (RAND_bytes(key, sizeof key) != 1) return Fail("cannot draw the storage signing key");
  std::string dir = root;
  if (dir.empty()) {
    char name[] = "/tmp/nimbo-emulator-storage-XXXXXX";
    if (::mkdtemp(name) == nullptr) {
      return Fail(std::string("cannot make a temporary directory: ") + std::strerror(errno));
    }
    dir = name;
  }
  // Built before the subfolders are made, so that a failure below destroys the service and with it
  // a temporary root. The key is passed with its size because it may contain zero bytes.
  std::unique_ptr<StorageService> service(
      new StorageService(dir, root.empty(), std::string(reinterpret_cast<char*>(key), sizeof key)));
  std::error_code ec;
  for (const char* below : {"/objects", "/incoming"}) {
    std::filesystem::create_directories(dir + below, ec);
    if (ec) return Fail("cannot create " + dir + below + ": " + ec.message());
  }
  return service;
}

StorageService::~StorageService() {
  std::error_code ignored;
  if (temporary_) std::filesystem::remove_all(root_, ignored);
}

// HMAC-SHA256 in hex, 64 characters. The path goes in as plain text, not percent-encoded, and
// `expires` as the exact text of the query, so both sides must pass the same spelling. The verb is
// part of the message: a URL signed for another verb does not pass in Put.
std::string StorageService::Signature(const std::string& verb, const std::string& user,
                                      const std::string& model, const std::string& path,
                                      const std::string& expires) const {
  // Fields joined by line breaks, which none of them can hold, so no two requests sign alike.
  const std::string message = verb + "\n" + user + "\n" + model + "\n" + path + "\n" + expires;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &size);
  return Hex(mac, size);
}

Result<std::string> StorageService::SignedUrl(const std::string& base, const std::string& user,
                                              const std::string& model, const std::string& path,
                                              const std::string& verb) {
  if (!PlainSegment(user) || !PlainSegment(model)) {
    return Fail("user and name must be non-empty and hold no \"/\"");
  }
  if (!PlainPath(path)) {
    return Fail("path must be a relative path without empty, \".\" or \"..\" elements: " + path);
  }
  if (verb.empty() || verb.find('\n') != std::string::npos) return Fail("verb is required");
  std::chrono::seconds lifetime;
  {
    std::lock_guard lock(mu_);
    lifetime = urlLifetime_;
  }
  // Wall-clock seconds, since Put compares them with its own UnixNow. A negative lifetime gives a
  // URL that has already expired.
  const std::string expires = std::to_string(UnixNow() + lifetime.count());
  std::string url = base + "/storage/" + PercentEncode(user) + "/" + PercentEncode(model);
  for (const auto& part : Split(path)) url += "/" + PercentEncode(part);
  return url + "?expires=" + expires + "&signature=" + Signature(verb, user, model, path, expires);
}

void StorageService::Mount(httplib::Server& server) {
  server.Put(R"(/storage/(.+))",
             [this](const Request& req, Response& res, const httplib::ContentReader& content) {
               Put(req, res, content);
             });
  MountControlRoutes(server, *this, ControlRoutes());
}

void StorageService::Put(const Request& req, Response& res, const httplib::ContentReader& content) {
  // The entry starts as a failed upload without an object, and each way out of Put fills in what
  // it knows before handing it over.
  nlohmann::json entry = RecordedRequest(req, RecordBody::kLeftOut);
  entry["object"] = nullptr;
  entry["size"] = 0;
  entry["stored"] = false;
  std::uint64_t received = 0;
  // A refusal still reads the whole body first, so that the client reads the answer rather than
  // a connection reset under the body it is still sending.
  auto refuse = [&](int status, const std::string& body) {
    content([&](const char*, std::size_t n) {
      received += n;
      return true;
    });
    AnswerText(res, status, body);
    entry["status"] = status;
    entry["size"] = received;
    // The entry is moved away here, so a caller must return right after refusing.
    uploads_.Add(std::move(entry));
  };

  // /storage/USER/MODEL/PATH: the path is decoded, and the signature covers exactly these parts.
  const std::string object = req.matches[1].str();
  // For "ann/m/v1/w.bin" the slashes at 3 and 5 give user "ann", model "m" and path "v1/w.bin".
  // With fewer than two slashes there is no path, and the answer is 404.
  const auto first = object.find('/');
  const auto second = first == std::string::npos ? first : object.find('/', first + 1);
  if (second == std::string::npos) return refuse(404, "no such object");
  const std::string user = object.substr(0, first);
  const std::string model = object.substr(first + 1, second - first - 1);
  const std::string path = object.substr(second + 1);
  entry["object"] = object;
  if (!PlainSegment(user) || !PlainSegment(model) || !PlainPath(path)) {
    return refuse(404, "no such object");
  }
  const std::string expires = req.get_param_value("expires");
  std::int64_t expiresAt = 0;
  // The whole text must be a number: "12x" stops before its end and is refused like a wrong
  // signature. The signature is tested before the time, so "expired" is answered only for a URL
  // that was really signed here.
  auto [end, ec] = std::from_chars(expires.data(), expires.data() + expires.size(), expiresAt);
  if (expires.empty() || ec != std::errc() || end != expires.data() + expires.size() ||
      !SameSecret(req.get_param_value("signature"), Signature("PUT", user, model, path, expires))) {
    return refuse(403, "the signature does not match");
  }
  if (UnixNow() > expiresAt) return refuse(403, "the URL has expired");

  std::optional<Failure> failure;
  {
    std::lock_guard lock(mu_);
    // Only uploads with a valid, unexpired URL get this far and count. With `after` 2, two of them
    // pass and lower it to 1 and 0; the third takes the failure, and the exchange disarms it, so
    // it strikes once.
    if (failNext_ && failNext_->after > 0) {
      --failNext_->after;
    } else if (failNext_) {
      failure = std::exchange(failNext_, std::nullopt);
    }
  }
  if (failure && failure->action == "refuse") return refuse(failure->status, failure->body);
  if (failure) {  // drop: the body is read, then the connection goes without an answer
    content([&](const char*, std::size_t n) {
      received += n;
      return true;
    });
    entry["status"] = nullptr;
    entry["size"] = received;
    uploads_.Add(std::move(entry));
    DropConnection(req);
    return;
  }

  auto file = IncomingFile::Create(root_ + "/incoming");
  if (!file) return refuse(500, std::string("cannot store the object: ") + std::strerror(errno));
  std::int64_t bytesPerSecond;
  {
    // Copied once, so a change of rate does not touch an upload under way, and the lock is not
    // held while the body arrives.
    std::lock_guard lock(mu_);
    bytesPerSecond = bytesPerSecond_;
  }
  const auto start = std::chrono::steady_clock::now();
  bool written = true;
  const bool complete = content([&](const char* data, std::size_t n) {
    received += n;
    written = file->Append(data, n);
    if (bytesPerSecond > 0) {  // a slow link, for tests that watch the progress
      // The time due is reckoned from the start of the upload, not from the last chunk, so time
      // spent on writing does not add up. At 1000000 bytes per second, 500000 bytes received are
      // due half a second after the start.
      std::this_thread::sleep_until(start +
                                    std::chrono::microseconds(static_cast<std::int64_t>(received) *
                                                              1000000 / bytesPerSecond));
    }
    return written;
  });
  entry["size"] = received;
  // Keep comes last in the test: only a body that arrived and was written in full can replace a
  // stored object. Otherwise `file` removes its temporary file on leaving Put.
  if (!complete || !written || !file->Keep(root_ + "/objects/" + object)) {
    AnswerText(res, complete ? 500 : 400, complete ? "cannot store the object" : "incomplete body");
    entry["status"] = res.status;
    uploads_.Add(std::move(entry));
    return;
  }
  entry["status"] = 200;
  entry["stored"] = true;
  uploads_.Add(std::move(entry));
  res.status = 200;
}

// One table serves both Mount and ControlHelp, so a route added here is mounted and described
// together. It is static because the returned span only points to it.
std::span<const ControlRoute<StorageService>> StorageService::ControlRoutes() {
  static constexpr ControlRoute<StorageService> kRoutes[] = {
      {ControlMethod::kGet, "/_emulator/storage/uploads",
       R"(every storage PUT received: [{"method","path","target","query","headers", )"
       R"("object","size","status","stored"}...], in order)",
       &StorageService::ShowUploads},
      {ControlMethod::kDelete, "/_emulator/storage/uploads", "clear that record",
       &StorageService::ClearUploads},
      {ControlMethod::kGet, "/_emulator/storage/object",
       "?path=USER/NAME/PATH: the stored bytes (404 when there is no such object)",
       &StorageService::ReadObject},
      {ControlMethod::kPost, "/_emulator/storage/fail",
       R"({"action":"refuse","status":N,"body":TEXT,"after":K} or {"action":"drop","after":K}: )"
       "after K more uploads, the next one is refused with that answer, or dropped (its body "
       R"(read, the connection closed without an answer); {"action":"none"} clears)",
       &StorageService::FailNext},
      {ControlMethod::kPost, "/_emulator/storage/config",
       R"({"url_ttl_s":N,"bytes_per_s":N} (each optional): the lifetime of the URLs handed out )"
       "from now on (negative: already expired); a slow link for the uploads that start from now "
       "on (0: full speed); answers the settings",
       &StorageService::Configure},
  };
  return kRoutes;
}

std::string StorageService::ControlHelp() { return ControlRoutesHelp(ControlRoutes()); }

void StorageService::ShowUploads(const nlohmann::json&, Response& res) { uploads_.Show(res); }

void StorageService::ClearUploads(const nlohmann::json&, Response& res) { uploads_.Clear(res); }

void StorageService::ReadObject(const nlohmann::json& query, Response& res) {
  const std::string object = TextMemberOr(query, "path");
  if (!PlainPath(object)) return AnswerText(res, 400, "path must be USER/MODEL/PATH");
  const std::string file = root_ + "/objects/" + object;
  struct stat info {};
  // A folder such as USER/MODEL passes the path check but is no regular file, so it is answered
  // with 404 as well.
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return AnswerText(res, 404, "no such object: " + object);
  }
  // Shared with the provider below, which runs after this method has returned and must keep the
  // file open until the answer is sent.
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  res.set_content_provider(static_cast<std::size_t>(info.st_size), "application/octet-stream",
                           [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             // Sends at most 64 KiB a call, and httplib calls again with the next
                             // offset: 150000 bytes go out as 65536, 65536 and 18928. Reading
                             // nothing returns false, which ends the transfer instead of asking
                             // forever.
                             std::vector<char> buffer(std::min<std::size_t>(length, 64 * 1024));
                             in->seekg(static_cast<std::streamoff>(offset));
                             in->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                             const auto got = static_cast<std::size_t>(in->gcount());
                             return got > 0 && sink.write(buffer.data(), got);
                           });
}

void StorageService::FailNext(const nlohmann::json& body, Response& res) {
  const std::string action = TextMemberOr(body, "action");
  auto integer = [&body](std::string_view key, int fallback) {
    const std::optional<std::int64_t> value = IntegerMember(body, key);
    return value ? static_cast<int>(*value) : fallback;
  };
  std::lock_guard lock(mu_);
  // Each call first drops the failure armed before, so at most one is pending, and an unknown
  // action disarms it too although it is answered with 400.
  failNext_.reset();
  if (action == "none") return AnswerText(res, 200, "cleared");
  if (action != "refuse" && action != "drop") {
    return AnswerText(res, 400, "action must be refuse, drop or none");
  }
  // Without a status the refusal is a 403, and without `after` it strikes the next upload.
  failNext_ =
      Failure{action, integer("status", 403), TextMemberOr(body, "body"), integer("after", 0)};
  AnswerText(res, 200, "armed");
}

// A member left out keeps its setting, so an empty object only reads them. A negative rate becomes
// 0, full speed, while a negative lifetime is kept. The lock is held through the answer, which
// thus shows the two values as they stand together.
void StorageService::Configure(const nlohmann::json& body, Response& res) {
  std::lock_guard lock(mu_);
  if (const std::optional<std::int64_t> lifetime = IntegerMember(body, "url_ttl_s")) {
    urlLifetime_ = std::chrono::seconds(*lifetime);
  }
  if (const std::optional<std::int64_t> rate = IntegerMember(body, "bytes_per_s")) {
    bytesPerSecond_ = std::max<std::int64_t>(0, *rate);
  }
  AnswerJson(res, 200, {{"url_ttl_s", urlLifetime_.count()}, {"bytes_per_s", bytesPerSecond_}});
}

}  // namespace nimbo::emulator
