/*
 * Serves uploads through signed URLs and keeps their bytes below root_. Open prepares the
 * directories and the key, SignedUrl signs the plain names and encodes them for the URL, and Put
 * computes the same signature again from the decoded request before it streams the body through an
 * IncomingFile into the objects tree. Control routes change the URL lifetime, the link speed and
 * the armed failure, which are shared with the uploads under mu_; Put copies what it needs and
 * does not hold that lock while a body arrives. Each way out of Put adds one entry to uploads_,
 * whether the upload was stored, refused or dropped.
 */
#include "storage/storage_service.h"

#include <fcntl.h>
#include <limits.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <thread>

#include "common/answers.h"
#include "common/connection.h"
#include "common/disk_full.h"
#include "common/json_fields.h"
#include "storage/incoming_file.h"
#include "util/encoding.h"
#include "util/file_descriptor.h"
#include "util/secret.h"
#include "util/slash_path.h"

namespace nimbo::emulator {

namespace {

using httplib::Request;
using httplib::Response;

// As long as a SHA-256 digest, the output of the hash that the HMAC uses.
constexpr std::size_t kKeySize = 32;
// The longest request target the REST API's listener takes (httplib answers 414 beyond it).
constexpr std::size_t kMaxTarget = 8192;
// The longest lifetime or the fastest link a test may ask for: a year, a terabyte a second.
constexpr std::int64_t kMaxUrlLifetimeS = 365LL * 24 * 60 * 60;
constexpr std::int64_t kMaxBytesPerSecond = 1LL << 40;

// Keeps empty pieces, which lets PlainPath see them: "a//b" gives "a", "" and "b", and an empty
// path gives one empty piece. For the last piece slash is npos, so the count passed to substr is
// larger than what is left and is cut off at the end of the string.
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

bool PlainPath(const std::string& path) {
  for (const auto& part : Split(path)) {
    if (!IsPlainFileName(part)) return false;
  }
  return true;
}

// Wall-clock time, because the expiry travels in the URL as Unix seconds.
std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads what is left of a request body, throwing it away; the bytes it read.
std::uint64_t Drain(const httplib::ContentReader& content) {
  std::uint64_t received = 0;
  content([&](const char*, std::size_t n) {
    received += n;
    return true;
  });
  return received;
}

}  // namespace

Result<std::unique_ptr<StorageService>> StorageService::Open(const std::string& root) {
  unsigned char key[kKeySize];
  if (RAND_bytes(key, sizeof key) != 1) return Fail("cannot draw the storage signing key");
  // The constructor is private, so std::make_unique could not call it. The key is raw bytes that
  // may include zeros, hence the explicit length.
  std::unique_ptr<StorageService> service(
      new StorageService(root, std::string(reinterpret_cast<char*>(key), sizeof key)));
  std::error_code ec;
  for (const char* below : {"/objects", "/incoming"}) {
    std::filesystem::create_directories(root + below, ec);
    if (ec) return Fail("cannot create " + root + below + ": " + ec.message());
  }
  // This has to follow the loop above: reading a directory that does not exist would be reported
  // as an error, and the first start in a new root would fail.
  if (Result<> cleared = RemoveUnfinishedUploads(root + "/incoming"); !cleared) {
    return std::unexpected(cleared.error());
  }
  return service;
}

std::string StorageService::Signature(const std::string& verb, const std::string& user,
                                      const std::string& model, const std::string& path,
                                      const std::string& expires) const {
  // Each field is preceded by its length, so no two different requests sign alike, whatever
  // bytes their names hold.
  std::string message;
  // User "a" with model "bc" adds "1:a2:bc", while user "ab" with model "c" adds "2:ab1:c"; joined
  // without lengths, both would read "abc". SignedUrl and CheckSignature must pass the fields in
  // the same order and in the same undecoded or decoded form, or no URL would fit.
  for (const std::string* field : {&verb, &user, &model, &path, &expires}) {
    message += std::to_string(field->size()) + ":" + *field;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &size);
  return EncodeHex(std::span<const unsigned char>(mac, size));
}

Result<std::string> StorageService::SignedUrl(const std::string& base, const std::string& user,
                                              const std::string& model, const std::string& path,
                                              const std::string& verb) {
  // These tests come before anything is signed, so a URL is handed out only for names that Put's
  // own tests accept as well.
  if (!IsPlainFileName(user) || !IsPlainFileName(model)) {
    return Fail("user and name must be non-empty and hold no \"/\"");
  }
  if (!PlainPath(path)) {
    return Fail(
        "path must be a relative path without empty, \".\" or \"..\" elements, each at "
        "most " +
        std::to_string(NAME_MAX) + " bytes long: " + path);
  }
  if (verb.empty()) return Fail("verb is required");
  const std::string object = root_ + "/objects/" + user + "/" + model + "/" + path;
  // PATH_MAX counts the terminating zero byte, so a path of exactly that length is already too
  // long.
  if (object.size() >= PATH_MAX) return Fail("path is too long to be stored: " + path);
  std::chrono::seconds lifetime;
  {
    std::lock_guard lock(mu_);
    lifetime = urlLifetime_;
  }
  // With a lifetime of 900 s, a URL made at second 1000 carries expires=1900. A negative lifetime
  // of -60 s gives 940, which has passed before the URL is used.
  const std::string expires = std::to_string(UnixNow() + lifetime.count());
  std::string target = "/storage/" + EncodePathSegment(user) + "/" + EncodePathSegment(model);
  // Each part is encoded on its own, so the slashes between the parts stay separators. The
  // signature covers the plain names, which are what Put gets back after decoding.
  for (const auto& part : Split(path)) target += "/" + EncodePathSegment(part);
  target += "?expires=" + expires + "&signature=" + Signature(verb, user, model, path, expires);
  // Only the target counts against the listener's limit; base is not part of it.
  if (target.size() > kMaxTarget) return Fail("path is too long for a URL: " + path);
  return base + target;
}

std::span<const Route<StorageService>> StorageService::Routes() {
  // Static, because the returned span points into this table after the method has returned.
  static constexpr Route<StorageService> kRoutes[] = {
      {.method = Method::kPut,
       .path = "/storage/USER/NAME/PATH?expires=T&signature=S",
       // Any byte may stand in the decoded path, line breaks included.
       .pattern = R"(/storage/([\s\S]+))",
       .help = "stores the body as it arrives (chunked or not) and answers 200; 403 when the "
               "signature (an HMAC-SHA256 under a key drawn at start, over verb, user, name, path "
               "and expiry) does not fit or T has passed; 507 when the disk has no room for it",
       .reader = &StorageService::Put},
  };
  return kRoutes;
}

void StorageService::Mount(httplib::Server& server, TestControls controls) {
  MountRoutes(server, *this, Routes());
  MountControlRoutes(server, *this, ControlRoutes(), controls);
}

// The signature is computed over the expiry exactly as it was sent, so changing even its spelling,
// such as "1900" to "01900", breaks the match. The verb is fixed to "PUT": a URL signed for
// another verb is refused here.
std::optional<std::pair<int, std::string>> StorageService::CheckSignature(
    const Request& req, const std::string& user, const std::string& model,
    const std::string& path) const {
  const std::string expires = req.get_param_value("expires");
  std::int64_t expiresAt = 0;
  auto [end, ec] = std::from_chars(expires.data(), expires.data() + expires.size(), expiresAt);
  // from_chars stops at the first character that is not part of the number, so "1900x" parses as
  // 1900; comparing end with the end of the text is what rejects it.
  if (expires.empty() || ec != std::errc() || end != expires.data() + expires.size() ||
      !SameSecret(req.get_param_value("signature"), Signature("PUT", user, model, path, expires))) {
    return std::make_pair(403, "the signature does not match");
  }
  // Tested after the signature, so only a URL that was really signed here is told that it has
  // expired. The expiry second itself still counts as valid: with expires=1900, an upload at 1900
  // passes and one at 1901 does not.
  if (UnixNow() > expiresAt) return std::make_pair(403, "the URL has expired");
  return std::nullopt;
}

// With after = 2, the first two calls lower it to 1 and then 0 and let their uploads through; the
// third call takes the failure and disarms it. Put asks only once the signature has passed, so
// uploads refused earlier do not use up the count.
std::optional<StorageService::Failure> StorageService::TakeFailure() {
  std::lock_guard lock(mu_);
  if (!failNext_) return std::nullopt;
  if (failNext_->after > 0) {
    --failNext_->after;
    return std::nullopt;
  }
  return std::exchange(failNext_, std::nullopt);
}

// The steps run in a fixed order: names, signature, armed failure, then storage. A return that
// comes before a successful Keep destroys the IncomingFile, which removes its temporary file.
void StorageService::Put(const Request& req, Response& res, const httplib::ContentReader& content) {
  nlohmann::json entry = RecordedRequest(req, RecordBody::kLeftOut);
  entry["object"] = nullptr;
  entry["size"] = 0;
  entry["stored"] = false;
  // A refusal still reads the whole body first, so that the client reads the answer rather than
  // a connection reset under the body it is still sending.
  auto refuse = [&](int status, const std::string& body) {
    // Every call of refuse comes before the body is read for storing, so what Drain counts is the
    // size of the body received. The entry is moved into the record here, so the caller must
    // return straight after.
    entry["size"] = Drain(content);
    AnswerText(res, status, body);
    entry["status"] = status;
    uploads_.Add(std::move(entry));
  };

  // /storage/USER/MODEL/PATH: the path is decoded, and the signature covers exactly these parts.
  const std::string object = req.matches[1].str();
  // For "ann/net/a/b.bin", first is 3 and second is 7, which leaves "a/b.bin" as the path.
  // "ann/net" has no second slash and is answered with 404.
  const auto first = object.find('/');
  const auto second = first == std::string::npos ? first : object.find('/', first + 1);
  if (second == std::string::npos) return refuse(404, "no such object");
  const std::string user = object.substr(0, first);
  const std::string model = object.substr(first + 1, second - first - 1);
  const std::string path = object.substr(second + 1);
  entry["object"] = object;
  // The route's pattern accepts any bytes, so the names are tested here before they become part of
  // a path on disk.
  if (!IsPlainFileName(user) || !IsPlainFileName(model) || !PlainPath(path)) {
    return refuse(404, "no such object");
  }
  if (auto refusal = CheckSignature(req, user, model, path)) {
    return refuse(refusal->first, refusal->second);
  }
  if (std::optional<Failure> failure = TakeFailure()) {
    if (failure->action == "refuse") return refuse(failure->status, failure->body);
    // drop: the body is read, then the connection goes without an answer
    entry["size"] = Drain(content);
    // A null status in the record marks an upload whose connection was closed without an answer.
    entry["status"] = nullptr;
    uploads_.Add(std::move(entry));
    DropConnection(req);
    return;
  }

  // The incoming and objects directories share one root, which lets Keep move the file with a
  // rename instead of copying it.
  Result<IncomingFile> file = IncomingFile::Create(root_ + "/incoming");
  if (!file) return refuse(500, "cannot store the object: " + file.error().message);
  std::int64_t bytesPerSecond;
  {
    // Read once for each upload: a change made while a body is arriving affects later uploads
    // only.
    std::lock_guard lock(mu_);
    bytesPerSecond = bytesPerSecond_;
  }
  // The steady clock keeps the pacing below independent of changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t received = 0;
  bool written = true;
  const bool complete = content([&](const char* data, std::size_t n) {
    received += n;
    // After a failed write the rest of the body is read and dropped, as a refusal's is, so that
    // the client reads the answer (a full disk's 507) rather than a reset connection.
    if (written) written = file->Append(data, n);
    if (bytesPerSecond > 0) {  // a slow link, for tests that watch the progress
      // The deadline is counted from the start of the body, so time already spent on receiving and
      // writing is not added again. At 1000 bytes per second, 500 received bytes may not be passed
      // before 0.5 s; if that moment is over, the call returns at once.
      std::this_thread::sleep_until(
          start + std::chrono::microseconds(static_cast<std::int64_t>(
                      static_cast<double>(received) * 1e6 / static_cast<double>(bytesPerSecond))));
    }
    // Returning false would make httplib stop reading the body.
    return true;
  });
  entry["size"] = received;
  // Keep runs last and only if the whole body arrived and every Append succeeded, so a partial
  // file does not reach the objects tree. A broken body is answered with 400 even if a write had
  // failed too.
  if (!complete || !written || !file->Keep(root_ + "/objects/" + object)) {
    if (!complete) {
      AnswerText(res, 400, "incomplete body");
    } else if (file->NoRoom()) {
      AnswerFailure(res, DiskFull("the asset storage has no room for " + object));
    } else {
      AnswerText(res, 500, "cannot store the object");
    }
    entry["status"] = res.status;
    uploads_.Add(std::move(entry));
    return;
  }
  entry["status"] = 200;
  entry["stored"] = true;
  uploads_.Add(std::move(entry));
  res.status = 200;
}

std::span<const ControlRoute<StorageService>> StorageService::ControlRoutes() {
  static constexpr ControlRoute<StorageService> kRoutes[] = {
      {Method::kGet, "/_emulator/storage/uploads",
       R"(every storage PUT received: [{"method","path","target","query","headers", )"
       R"("object","size","status","stored"}...], in order (the last 1000))",
       &StorageService::ShowUploads},
      {Method::kDelete, "/_emulator/storage/uploads", "clear that record",
       &StorageService::ClearUploads},
      {Method::kGet, "/_emulator/storage/object",
       "?path=USER/NAME/PATH: the stored bytes (404 when there is no such object)",
       &StorageService::ReadObject},
      {Method::kPost, "/_emulator/storage/fail",
       R"({"action":"refuse","status":N,"body":TEXT,"after":K} or {"action":"drop","after":K}: )"
       "after K more uploads, the next one is refused with that answer, or dropped (its body "
       R"(read, the connection closed without an answer); {"action":"none"} clears)",
       &StorageService::FailNext},
      {Method::kPost, "/_emulator/storage/config",
       R"({"url_ttl_s":N,"bytes_per_s":N} (each optional): the lifetime of the URLs handed out )"
       "from now on (negative: already expired; at most a year either way); a slow link for the "
       "uploads that start from now on (0: full speed); answers the settings",
       &StorageService::Configure},
  };
  return kRoutes;
}

void StorageService::ShowUploads(const nlohmann::json&, Response& res) { uploads_.Show(res); }

void StorageService::ClearUploads(const nlohmann::json&, Response& res) { uploads_.Clear(res); }

// The path is not split into user, model and rest. One that names a directory, such as "ann/net",
// opens but fails the regular-file test and gets the same 404 as a missing object.
void StorageService::ReadObject(const nlohmann::json& query, Response& res) {
  const std::string object = TextMemberOr(query, "path");
  if (!PlainPath(object)) return AnswerText(res, 400, "path must be USER/MODEL/PATH");
  const std::string file = root_ + "/objects/" + object;
  // httplib calls the content provider after this method has returned and stores it as a copyable
  // function, so the descriptor is held through a shared pointer and closes with the last copy. A
  // new upload renamed over this path does not disturb the open file.
  auto fd = std::make_shared<FileDescriptor>(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (!*fd || ::fstat(fd->get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return AnswerText(res, 404, "no such object: " + object);
  }
  res.set_content_provider(
      static_cast<std::size_t>(info.st_size), "application/octet-stream",
      [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // Each call sends at most 64 KiB, and httplib calls again with a later offset until the
        // announced size is reached. With full reads, 150000 bytes go out as 65536, 65536 and
        // 18928.
        std::vector<char> buffer(std::min<std::size_t>(length, 64 * 1024));
        const ssize_t got =
            ::pread(fd->get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
        // No bytes before the announced size means that the file has shrunk or cannot be read;
        // returning false ends the transfer.
        return got > 0 && sink.write(buffer.data(), static_cast<std::size_t>(got));
      });
}

void StorageService::FailNext(const nlohmann::json& body, Response& res) {
  const std::string action = TextMemberOr(body, "action");
  if (action == "none") {
    std::lock_guard lock(mu_);
    failNext_.reset();
    return AnswerText(res, 200, "cleared");
  }
  if (action != "refuse" && action != "drop") {
    return AnswerText(res, 400, "action must be refuse, drop or none");
  }
  // Everything is validated before the lock is taken and failNext_ assigned, so a rejected request
  // leaves an earlier armed failure in place.
  const Result<std::optional<std::int64_t>> status = IntegerMemberIn(body, "status", 100, 599);
  if (!status) return AnswerText(res, 400, status.error().message);
  const Result<std::optional<std::int64_t>> after =
      IntegerMemberIn(body, "after", 0, std::numeric_limits<std::int32_t>::max());
  if (!after) return AnswerText(res, 400, after.error().message);
  std::lock_guard lock(mu_);
  // Arming again replaces the earlier failure and its countdown; failures do not queue up. For
  // "drop", Put ignores the status and the body text.
  failNext_ = Failure{action, static_cast<int>(status->value_or(403)), TextMemberOr(body, "body"),
                      after->value_or(0)};
  AnswerText(res, 200, "armed");
}

// Both numbers are checked before either is set, so a request with one bad value changes nothing.
// A body without either member just reports the current settings.
void StorageService::Configure(const nlohmann::json& body, Response& res) {
  const Result<std::optional<std::int64_t>> lifetime =
      IntegerMemberIn(body, "url_ttl_s", -kMaxUrlLifetimeS, kMaxUrlLifetimeS);
  if (!lifetime) return AnswerText(res, 400, lifetime.error().message);
  const Result<std::optional<std::int64_t>> rate =
      IntegerMemberIn(body, "bytes_per_s", 0, kMaxBytesPerSecond);
  if (!rate) return AnswerText(res, 400, rate.error().message);
  std::lock_guard lock(mu_);
  // The Result wraps an optional: *lifetime tells whether the member was given, and **lifetime is
  // its number. URLs handed out earlier keep the expiry written in them.
  if (*lifetime) urlLifetime_ = std::chrono::seconds(**lifetime);
  if (*rate) bytesPerSecond_ = **rate;
  AnswerJson(res, 200, {{"url_ttl_s", urlLifetime_.count()}, {"bytes_per_s", bytesPerSecond_}});
}

}  // namespace nimbo::emulator
