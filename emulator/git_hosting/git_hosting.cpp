/*
 * Turns each Git request over HTTP into one run of `git http-backend` and relays what it prints.
 * An advertisement goes from Admit straight to Serve, while a fetch or push goes through Exchange,
 * which spools the body between the two. Admit checks names and token and makes a missing
 * repository, so Serve relies on all three. Serve parses the program's header and leaves a content
 * provider behind that sends the rest. mu_ covers the making of repositories and the stall switch,
 * which the control routes flip while push threads wait on it.
 */
#include "git_hosting/git_hosting.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>

#include "common/answers.h"
#include "common/bearer.h"
#include "common/front_peers.h"
#include "common/json_fields.h"
#include "common/thread_pool.h"
#include "util/file_descriptor.h"
#include "util/process.h"
#include "util/run_time_settings.h"

namespace nimbo::emulator {
namespace {

using httplib::Request;
using httplib::Response;

// USER, NAME and what git http-backend serves below the repository.
constexpr std::string_view kAdvertisementPattern = R"(/git/([^/]+)/([^/]+)\.git(/info/refs))";
// Admit reads the groups by number, so all three patterns keep one order:
// /git/ann/m.git/git-upload-pack gives ann, m and /git-upload-pack.
constexpr std::string_view kFetchPattern = R"(/git/([^/]+)/([^/]+)\.git(/git-upload-pack))";
constexpr std::string_view kPushPattern = R"(/git/([^/]+)/([^/]+)\.git(/git-receive-pack))";
// The most that one call of Serve's content provider reads from the program and passes on.
constexpr std::size_t kChunk = 64 * 1024;

// User and model names become directory names: letters, digits, ".", "_", "-", not first ".".
bool IsSafeName(const std::string& name) {
  // The test of the first character also refuses "." and "..", and "/" fails the loop below, so a
  // name stays a single path component under root_.
  if (name.empty() || name[0] == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The answer of a CGI program: its header lines, then its body as it comes.
struct CgiAnswer {
  // Owned here so that the process and its output pipe last as long as the content provider, which
  // holds this struct through a shared_ptr.
  ChildProcess program;
  std::string pending;  // body bytes read together with the header
  bool ended = false;
};

// Reads the CGI header from fd: (status, headers); body bytes read beyond it go to `rest`.
bool ReadCgiHeader(int fd, int& status, httplib::Headers& headers, std::string& contentType,
                   std::string& rest) {
  // The whole text is searched again after each read, so a blank line split across two reads is
  // still found.
  std::string text;
  std::size_t end = std::string::npos, skip = 0;
  char buffer[4096];
  while (end == std::string::npos) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of output or an error before the blank line leaves no usable header; Serve answers 502
    // then.
    if (n <= 0) return false;
    text.append(buffer, static_cast<std::size_t>(n));
    // Either line ending is accepted, and skip is the separator's length. For "A: b\n\nxyz" end is
    // 4 and skip is 2, so rest becomes "xyz".
    if (auto crlf = text.find("\r\n\r\n"); crlf != std::string::npos) {
      end = crlf;
      skip = 4;
    } else if (auto lf = text.find("\n\n"); lf != std::string::npos) {
      end = lf;
      skip = 2;
    }
    // Bounds the memory spent on output that never shows a blank line.
    if (text.size() > 64 * 1024 && end == std::string::npos) return false;
  }
  rest = text.substr(end + skip);
  // A CGI program may leave out Status when all went well, so 200 stands unless a line below
  // replaces it.
  status = 200;
  std::size_t start = 0;
  while (start < end) {
    std::size_t eol = text.find('\n', start);
    // The last line's newline lies at or past end, so the line is cut there; start then becomes
    // end + 1 and the loop stops.
    if (eol == std::string::npos || eol > end) eol = end;
    std::string line = text.substr(start, eol - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = eol + 1;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    // A value of spaces alone becomes empty: the search gives npos, and erase then removes
    // everything.
    value.erase(0, value.find_first_not_of(' '));
    if (strcasecmp(name.c_str(), "Status") == 0) {
      // Only the leading number counts: "404 Not Found" gives 404. Text without a number gives 0,
      // which the range check at the end refuses.
      status = std::atoi(value.c_str());
    } else if (strcasecmp(name.c_str(), "Content-Type") == 0) {
      contentType = value;
    } else {
      headers.emplace(name, value);
    }
  }
  return status >= 100 && status < 600;
}

// A file that holds a request body for the CGI program; gone from the directory at once.
Result<FileDescriptor> SpoolFile(const std::string& dir) {
  // O_TMPFILE makes a file that never has a name. Not every file system supports it, hence the
  // named fallback below.
  FileDescriptor fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (fd) return fd;
  // mkostemp writes the final name into this string, which the unlink needs. The open descriptor
  // stays usable after the unlink, and the space is freed once it is closed.
  std::string name = dir + "/.spool-XXXXXX";
  fd.Reset(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return Fail(std::string("cannot make a spool file: ") + std::strerror(errno));
  ::unlink(name.c_str());
  return fd;
}

}  // namespace

// Mount and the help text both read this table, so a route added here appears in both. The POST
// routes use .reader to get their body as a stream.
std::span<const Route<GitHosting>> GitHosting::Routes() {
  static constexpr Route<GitHosting> kRoutes[] = {
      {.method = Method::kGet,
       .path = "/git/USER/NAME.git/info/refs?service=S",
       .pattern = kAdvertisementPattern,
       .help = R"(git's advertisement of the repository's references (S: git-upload-pack, )"
               R"(git-receive-pack), for "Authorization: Bearer T" with a token of USER only )"
               "(401 otherwise)",
       .handler = &GitHosting::Advertise},
      {.method = Method::kPost,
       .path = "/git/USER/NAME.git/git-upload-pack",
       .pattern = kFetchPattern,
       .help = "git's answer to a fetch; the same token check",
       .reader = &GitHosting::Exchange},
      {.method = Method::kPost,
       .path = "/git/USER/NAME.git/git-receive-pack",
       .pattern = kPushPattern,
       .help = "git's answer to a push (forced updates too); the same token check",
       .reader = &GitHosting::Exchange},
  };
  return kRoutes;
}

void GitHosting::Mount(httplib::Server& server, TestControls controls) {
  MountRoutes(server, *this, Routes(), &GitHosting::Record);
  // The control routes are not recorded: the record shows what the client under test sent.
  MountControlRoutes(server, *this, ControlRoutes(), controls);
}

// Runs ahead of Admit, so refused requests are in the record too.
bool GitHosting::Record(const Route<GitHosting>&, const Request& req, Response&) {
  requests_.Add(RecordedRequest(req, RecordBody::kLeftOut));
  return true;
}

// An advertisement has no body; the -1 descriptor makes Serve leave CONTENT_LENGTH unset.
void GitHosting::Advertise(const Request& req, Response& res) {
  if (auto target = Admit(req, res)) Serve(req, res, *target, -1, -1);
}

void GitHosting::Exchange(const Request& req, Response& res, const httplib::ContentReader& read) {
  auto target = Admit(req, res);
  // Admission comes before the spool file, so a refused body never reaches the disk. It is still
  // read to its end, because on a persistent connection the next request follows it.
  if (!target) {
    read([](const char*, std::size_t) { return true; });  // the refused body is dropped
    return;
  }
  auto spool = SpoolFile(root_);
  if (!spool) return AnswerText(res, 500, spool.error().message);
  // Counted while spooling, since a chunked request does not announce its length; Serve passes it
  // on as CONTENT_LENGTH.
  long long length = 0;
  bool written = read([&](const char* data, std::size_t size) {
    if (!WriteAll(spool->get(), std::string_view(data, size), "the spool file")) return false;
    length += static_cast<long long>(size);
    return true;
  });
  // Writing left the file offset at the end, and the program reads from the descriptor's offset,
  // so without the rewind it would see an empty body.
  if (!written || ::lseek(spool->get(), 0, SEEK_SET) != 0) {
    return AnswerText(res, 500, "cannot keep the request body");
  }
  // Held after the body is spooled and before the program starts, so a stalled push has not
  // touched the repository yet.
  if (req.path.ends_with("/git-receive-pack")) StallIfAsked();
  Serve(req, res, *target, spool->get(), length);
}

// Names, then token, then creation: a request without the owner's token makes no directory.
std::optional<GitHosting::Target> GitHosting::Admit(const Request& req, Response& res) {
  Target target{req.matches[1].str(), req.matches[2].str(), req.matches[3].str()};
  if (!IsSafeName(target.user) || !IsSafeName(target.name)) {
    AnswerText(res, 404, "no such repository");
    return std::nullopt;
  }
  // Two layers: a failed Result means the lookup itself failed (500), an empty optional inside it
  // means no user (401).
  Result<std::optional<std::string>> owner = BearerUser(store_, req);
  if (!owner) {
    AnswerText(res, 500, owner.error().message);
    return std::nullopt;
  }
  // Another user's token is as good as none here: the repository's owner alone may use it.
  if (!*owner || **owner != target.user) {
    res.set_header("WWW-Authenticate", std::string(kBearerChallenge));
    AnswerText(res, 401, "unauthorized");
    return std::nullopt;
  }
  const std::string relative = target.user + "/" + target.name + ".git";
  // Turns the path below the repository into one below GIT_PROJECT_ROOT: /info/refs becomes
  // /ann/m.git/info/refs.
  target.pathInfo = "/" + relative + target.pathInfo;
  // Held from the existence check through `git init`, so two first requests for one repository
  // cannot both make it.
  std::lock_guard lock(mu_);
  std::error_code ec;
  if (!std::filesystem::exists(root_ + "/" + relative, ec)) {
    std::filesystem::create_directories(root_ + "/" + target.user, ec);
    ChildOptions options;
    options.output = ChildStream::Null;
    options.errors = ChildStream::Null;
    options.onlyStandardStreams = true;
    auto init =
        ChildProcess::Start({"git", "init", "-q", "--bare", root_ + "/" + relative}, options);
    if (!init || init->Wait() != 0) {
      AnswerText(res, 500, "cannot make the repository " + relative);
      return std::nullopt;
    }
  }
  return target;
}

// Until the header is parsed, a failure can still become a 500 or 502; after that the status is
// set and a failure can only cut the body short.
void GitHosting::Serve(const Request& req, Response& res, const Target& target, int bodyFd,
                       long long bodyLength) {
  // Nothing of the emulator's environment but PATH.
  Environment env;
  // GIT_HTTP_EXPORT_ALL spares each repository a git-daemon-export-ok file. HOME and
  // GIT_CONFIG_NOSYSTEM keep the machine's own Git configuration out.
  env.Set({{"GIT_PROJECT_ROOT", root_},
           {"GIT_HTTP_EXPORT_ALL", "1"},
           {"PATH_INFO", target.pathInfo},
           {"REQUEST_METHOD", req.method},
           {"QUERY_STRING", RawQuery(req)},
           {"REMOTE_USER", target.user},  // an authenticated user may push (receive-pack)
           {"REMOTE_ADDR", ClientAddress(req)},
           {"HOME", root_},
           {"GIT_CONFIG_NOSYSTEM", "1"},
           {"LC_ALL", "C"}});
  if (auto path = ReadSetting(RunTimeSetting::kPath)) {
    env.Set(VariableName(RunTimeSetting::kPath), *path);
  }
  if (req.has_header("Content-Type")) env.Set("CONTENT_TYPE", req.get_header_value("Content-Type"));
  if (bodyFd >= 0) env.Set("CONTENT_LENGTH", std::to_string(bodyLength));
  // Carries the protocol version the client asks for, such as version=2; without it git answers in
  // the oldest one.
  if (req.has_header("Git-Protocol")) env.Set("GIT_PROTOCOL", req.get_header_value("Git-Protocol"));
  ChildOptions options;
  options.environment = std::move(env);
  options.inputFd = bodyFd;
  options.output = ChildStream::Pipe;
  options.errors = ChildStream::Null;
  // Connections that other threads serve, and their files, stay ours alone.
  options.onlyStandardStreams = true;
  auto program = ChildProcess::Start({"git", "http-backend"}, options);
  if (!program) return AnswerText(res, 500, program.error().message);

  // The provider is stored in a std::function, which must be copyable, while the child is moved;
  // the shared_ptr allows both and outlives this call.
  auto answer = std::make_shared<CgiAnswer>(CgiAnswer{std::move(*program), "", false});
  int status = 0;
  std::string contentType = "application/octet-stream";
  httplib::Headers headers;
  if (!ReadCgiHeader(answer->program.output(), status, headers, contentType, answer->pending)) {
    return AnswerText(res, 502, "git http-backend gave no answer");
  }
  res.status = status;
  for (const auto& [name, value] : headers) res.set_header(name, value);
  // Chunked because the length is unknown until the program ends. httplib calls the provider again
  // and again until sink.done().
  res.set_chunked_content_provider(contentType, [answer](std::size_t, httplib::DataSink& sink) {
    // These bytes came in with the header and precede whatever is still in the pipe, so they go
    // first.
    if (!answer->pending.empty()) {
      const bool ok = sink.write(answer->pending.data(), answer->pending.size());
      answer->pending.clear();
      return ok;
    }
    char buffer[kChunk];
    for (;;) {
      ssize_t n = ::read(answer->program.output(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Returning false breaks the response off, so the client does not take a partial pack for a
      // complete one.
      if (n < 0) return false;
      if (n == 0) {
        // Reaps the finished program before the closing chunk is sent.
        answer->program.Wait();
        sink.done();
        return true;
      }
      return sink.write(buffer, static_cast<std::size_t>(n));
    }
  });
}

// With the switch off, the count rises and falls under one hold of the lock, so ShowStall cannot
// see it move.
void GitHosting::StallIfAsked() {
  std::unique_lock lock(mu_);
  ++stalled_;
  stallChanged_.notify_all();
  // The server's stop waits for this thread; httplib's is_running() stays true until it ends.
  while (stall_ && !ServingThreadStopping()) {
    // Only SetStall's notification ends a hold directly; the 50 ms timeout makes the loop look at
    // the server's stop as well.
    stallChanged_.wait_for(lock, std::chrono::milliseconds(50));
  }
  --stalled_;
}

std::span<const ControlRoute<GitHosting>> GitHosting::ControlRoutes() {
  static constexpr ControlRoute<GitHosting> kRoutes[] = {
      {Method::kGet, "/_emulator/git/requests",
       R"(the Git requests received: [{"method","path","target","query","headers"}...] (no )"
       "bodies), in order",
       &GitHosting::ShowRequests},
      {Method::kDelete, "/_emulator/git/requests", "clear that record", &GitHosting::ClearRequests},
      {Method::kGet, "/_emulator/git/stall",
       R"({"stall":B,"stalled":N}: the switch, and how many pushes it holds now)",
       &GitHosting::ShowStall},
      {Method::kPost, "/_emulator/git/stall",
       R"({"stall":B}: while on, pushes are held after their body has arrived, until it goes )"
       "off (then served) or the emulator stops; answers as GET",
       &GitHosting::SetStall},
  };
  return kRoutes;
}

void GitHosting::ShowRequests(const nlohmann::json&, Response& res) { requests_.Show(res); }

void GitHosting::ClearRequests(const nlohmann::json&, Response& res) { requests_.Clear(res); }

void GitHosting::ShowStall(const nlohmann::json&, Response& res) {
  std::lock_guard lock(mu_);
  AnswerJson(res, 200, {{"stall", stall_}, {"stalled", stalled_}});
}

void GitHosting::SetStall(const nlohmann::json& body, Response& res) {
  // A missing or unusable member leaves the switch as it was.
  std::optional<bool> stall = BooleanMember(body, "stall");
  if (!stall) return AnswerText(res, 400, "expected {\"stall\": true or false}");
  {
    // The block ends the lock before ShowStall takes mu_ again, which would otherwise deadlock.
    // Pushes just released may still be counted in that answer, as they need the lock to leave.
    std::lock_guard lock(mu_);
    stall_ = *stall;
    stallChanged_.notify_all();
  }
  ShowStall(body, res);
}

}  // namespace nimbo::emulator
