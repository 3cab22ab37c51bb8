// nimbo-emulator: a local stand-in for the hosted model service. Each emulated server (the REST
// API, the identity provider) gets its own listener and thread; SIGINT/SIGTERM stop them all.
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "certificates.h"
#include "git_hosting.h"
#include "identity.h"
#include "rest.h"
#include "session/identity_client.h"
#include "storage.h"
#include "store.h"
#include "util/os_error.h"

namespace {

using nimbo::emulator::GitHosting;
using nimbo::emulator::IdentityOptions;
using nimbo::emulator::IdentityService;
using nimbo::emulator::IdentityUser;
using nimbo::emulator::IdentityUsers;
using nimbo::emulator::RestOptions;
using nimbo::emulator::RestService;
using nimbo::emulator::StorageService;
using nimbo::emulator::Store;

const char* const kHelp = R"(nimbo-emulator: a local stand-in for the nimbo model service

Usage: nimbo-emulator [options]

Options:
  --host HOST        address of the REST API listener (default 127.0.0.1)
  --port PORT        port of the REST API listener (default 8080; 0 picks a free port)
  --data-dir DIR     keep the state in DIR/emulator.sqlite3, stored assets in DIR/storage and
                     the Git repositories in DIR/git (default: in memory, and a temporary
                     directory removed at exit)
  --user NAME        seed a user (repeatable); the options below apply to the last --user
  --password PW      that user's password (default: empty)
  --nickname NICK    that user's nickname (default: the user name)
  --token TOKEN      a bearer token of that user (repeatable)
  --delay-ms MS      time from a deploy/teardown request to LIVE/INACTIVE (default 2000)
  --identity-host HOST  address of the identity provider's HTTPS listener (default 127.0.0.1)
  --identity-port PORT  its port (default 8443, or 0 when --port is 0; 0 picks a free port)
  --auto-approve USER   the login page logs USER in at once and redirects back (tests, demo)
  --help             show this text

On start it prints "nimbo-emulator: REST API listening on http://HOST:PORT" once it accepts
connections, then the identity provider's line and the path of the CA certificate that its HTTPS
certificate is issued by (made on first start in the data directory, or a temporary directory):
  nimbo-emulator: identity provider listening on https://HOST:PORT
  nimbo-emulator: identity provider CA certificate: PATH (clients trust it with SSL_CERT_FILE)
The client logs in against it with NIMBO_AUTH_DOMAIN=HOST:PORT and SSL_CERT_FILE=PATH; client id,
secret and password-realm grant are the client's (NIMBO_AUTH_CLIENT_ID, ...), so both agree.
)";

const char* const kRestRoutesHelp = R"(REST API (what the nimbo client uses):
  GET    /ping/USER                        200 for a token of USER ("Authorization: Bearer T"),
                                           401 otherwise
  GET    /url/code?name=N&user=U           {"url": "http://HOST/git/U/N.git"} (Git hosting below)
  GET    /url/data?cloud&name&path&user&verb {"url": the signed storage URL below, valid 15
                                           minutes}; 400 for a path with "", "." or ".."
                                           elements, or a user or name with "/"
  GET    /users/U/models                   [{"name","tag","status"}...]
  GET    /users/U/models/N                 the tags of model N, same form ([] when none)
  GET    /users/U/models/N/T               the record {"user","name","tag","commit","status",
                                           "metadata","spec"}; 404 with a text body if unknown
  PUT    /users/U/models/N/T               stores {"commit","metadata","spec"} (new: INACTIVE)
  POST   /users/U/models/N/T               {"action":"deploy"}: DEPLOYING, LIVE after the delay;
                                           {"action":"teardown"}: TEARING_DOWN, then INACTIVE
  DELETE /users/U/models/N/T               removes the record
  GET    /users/U/models/N/T/log?follow=B  the log so far; with follow=true a chunked stream
                                           that grows as lines are appended and ends when the
                                           model is torn down or a test ends it
)";

const char* const kStorageRoutesHelp =
    R"(Asset storage (behind the signed URLs; objects in DIR/storage/objects, or a temporary directory):
  PUT    /storage/U/N/PATH?expires=T&signature=S  stores the body as it arrives (chunked or
                                           not) and answers 200; 403 when the signature (an
                                           HMAC-SHA256 under a key drawn at start, over verb, user,
                                           name, path and expiry) does not fit or T has passed
)";

const char* const kGitHostingHelp =
    R"(Git hosting (git http-backend; repositories in DATA_DIR/git/USER/NAME.git, made on first use):
  GET    /git/U/N.git/info/refs?service=S  git's smart HTTP routes, for "Authorization: Bearer T"
  POST   /git/U/N.git/git-upload-pack      with a token of U only (401 otherwise); U may push
  POST   /git/U/N.git/git-receive-pack
)";

const char* const kIdentityRoutesHelp = R"(Identity provider (HTTPS; what the login flows use):
  GET    /authorize?response_type=code&client_id&redirect_uri&state
                                   a login page (or, with --auto-approve, a redirect at once) that
                                   sends the browser to redirect_uri?code=C&state=S; redirect_uri
                                   must be a loopback http:// address
  POST   /oauth/token              form, HTTP Basic client authentication: the authorization-code
                                   grant (single-use code, redirect_uri as at /authorize);
                                   JSON: the password-realm grant; a wrong password answers 403
                                   {"error","error_description"}
  GET    /userinfo                 the profile for "Authorization: Bearer ACCESS_TOKEN"
  The id_token it issues is a REST API bearer token of the user.
)";

// The whole --help text: each emulated server's routes, then its control routes, listed from the
// table that is mounted. A new emulated server adds both here.
std::string HelpText() {
  return std::string(kHelp) + "\n" + kRestRoutesHelp +
         "Control API for tests (JSON bodies; never recorded):\n" + RestService::ControlHelp() +
         "\n" + kStorageRoutesHelp + "Asset storage control API (never recorded):\n" +
         StorageService::ControlHelp() + "\n" + kGitHostingHelp +
         "Git hosting control API (never recorded):\n" + GitHosting::ControlHelp() + "\n" +
         kIdentityRoutesHelp + "Identity provider control API (on its own listener):\n" +
         IdentityService::ControlHelp();
}

struct SeedUser {
  std::string name, password, nickname;
  std::vector<std::string> tokens;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string dataDir;
  long delayMs = 2000;
  std::string identityHost = "127.0.0.1";
  int identityPort = -1;  // -1: 8443, or a free port when the REST API takes a free port
  std::string autoApprove;
  std::vector<SeedUser> users;
};

bool ParseNumber(const std::string& text, long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

// Returns 0 to go on, otherwise the exit status (help shown, or a usage error printed).
int ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(HelpText().c_str(), stdout);
      return -1;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "nimbo-emulator: unknown option or missing value: %s\n", arg.c_str());
      return 2;
    }
    const std::string value = argv[++i];
    long number = 0;
    auto needUser = [&]() {
      if (o.users.empty()) {
        std::fprintf(stderr, "nimbo-emulator: %s must follow a --user\n", arg.c_str());
        return false;
      }
      return true;
    };
    if (arg == "--host") {
      o.host = value;
    } else if (arg == "--port" && ParseNumber(value, number) && number <= 65535) {
      o.port = static_cast<int>(number);
    } else if (arg == "--data-dir") {
      o.dataDir = value;
    } else if (arg == "--identity-host") {
      o.identityHost = value;
    } else if (arg == "--identity-port" && ParseNumber(value, number) && number <= 65535) {
      o.identityPort = static_cast<int>(number);
    } else if (arg == "--auto-approve") {
      o.autoApprove = value;
    } else if (arg == "--delay-ms" && ParseNumber(value, number)) {
      o.delayMs = number;
    } else if (arg == "--user") {
      o.users.push_back({value, "", value, {}});
    } else if (arg == "--password") {
      if (!needUser()) return 2;
      o.users.back().password = value;
    } else if (arg == "--nickname") {
      if (!needUser()) return 2;
      o.users.back().nickname = value;
    } else if (arg == "--token") {
      if (!needUser()) return 2;
      o.users.back().tokens.push_back(value);
    } else {
      std::fprintf(stderr, "nimbo-emulator: bad option %s %s (see --help)\n", arg.c_str(),
                   value.c_str());
      return 2;
    }
  }
  return 0;
}

// httplib sets SO_REUSEPORT, which lets a second emulator bind a port that is taken; a taken port
// must fail loudly instead.
void ExclusiveSocketOptions(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
}

// A directory removed with everything in it when the run ends.
struct TemporaryDirectory {
  std::string path;
  nimbo::Result<> Make() {
    constexpr const char* kTemplate = "/tmp/nimbo-emulator-XXXXXX";
    std::string name = kTemplate;
    if (mkdtemp(name.data()) == nullptr) {
      return nimbo::Fail(nimbo::PathError("mkdtemp", kTemplate, errno));
    }
    path = name;
    return {};
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

// One emulated server on its own listener.
struct Listener {
  std::string what;  // shown in the start line, e.g. "REST API"
  std::string scheme;
  std::unique_ptr<httplib::Server> server;
  std::string host;
  int port;
  std::thread thread;
};

bool Bind(Listener& l) {
  l.server->set_socket_options(ExclusiveSocketOptions);
  if (l.port == 0) {
    l.port = l.server->bind_to_any_port(l.host);
    return l.port > 0;
  }
  return l.server->bind_to_port(l.host, l.port);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (int rc = ParseOptions(argc, argv, options); rc != 0) return rc < 0 ? 0 : rc;

  auto store = Store::Open(options.dataDir);
  if (!store) {
    std::fprintf(stderr, "nimbo-emulator: %s\n", store.error().message.c_str());
    return 1;
  }
  for (const auto& u : options.users) {
    auto added = (*store)->AddUser(u.name, u.password, u.nickname);
    for (const auto& t : u.tokens) {
      if (added) added = (*store)->AddToken(u.name, t);
    }
    if (!added) {
      std::fprintf(stderr, "nimbo-emulator: %s\n", added.error().message.c_str());
      return 1;
    }
  }

  // Stop signals are taken by sigwait below, never by a server thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The emulated servers that the client reaches at the service's address share the REST API's
  // listener: a new one is made beside `rest` and mounted beside it.
  auto storage = StorageService::Open(options.dataDir.empty() ? "" : options.dataDir + "/storage");
  if (!storage) {
    std::fprintf(stderr, "nimbo-emulator: %s\n", storage.error().message.c_str());
    return 1;
  }
  RestService rest(
      **store,
      RestOptions{
          .delay = std::chrono::milliseconds(options.delayMs),
          .signDataUrl = [&s = **storage](const auto&... args) { return s.SignedUrl(args...); },
      });
  std::vector<Listener> listeners;
  {
    auto server = std::make_unique<httplib::Server>();
    // Followed logs hold a worker each for as long as they stay open.
    server->new_task_queue = [] { return new httplib::ThreadPool(32); };
    rest.Mount(*server);
    (*storage)->Mount(*server);
    listeners.push_back({"REST API", "http", std::move(server), options.host, options.port, {}});
  }

  // Side by side runs on free ports (the unit tests) must not compete for the fixed one.
  if (options.identityPort < 0) options.identityPort = options.port == 0 ? 0 : 8443;
  // The identity provider's certificates outlive a run only when the state does.
  std::string certificateDir = options.dataDir;
  TemporaryDirectory scratch;
  if (certificateDir.empty()) {
    if (nimbo::Result<> made = scratch.Make(); !made) {
      std::fprintf(stderr, "nimbo-emulator: %s\n", made.error().message.c_str());
      return 1;
    }
    certificateDir = scratch.path;
  }
  auto certificates = nimbo::emulator::EnsureIdentityCertificates(certificateDir);
  if (!certificates) {
    std::fprintf(stderr, "nimbo-emulator: %s\n", certificates.error().message.c_str());
    return 1;
  }
  Store& users = **store;
  const nimbo::AuthSettings auth = nimbo::GetAuthSettings();
  IdentityService identity(
      IdentityUsers{
          .find = [&users](const std::string& name) -> std::optional<IdentityUser> {
            auto user = users.FindUser(name);
            if (!user) return std::nullopt;
            return IdentityUser{user->username, user->password, user->nickname};
          },
          .issueToken = [&users](const std::string& name) { return users.IssueToken(name); },
      },
      IdentityOptions{auth.clientID, auth.clientSecret, auth.grantType, options.autoApprove});
  {
    auto server = std::make_unique<httplib::SSLServer>(certificates->certFile.c_str(),
                                                       certificates->keyFile.c_str());
    if (!server->is_valid()) {
      std::fprintf(stderr, "nimbo-emulator: cannot load %s\n", certificates->certFile.c_str());
      return 1;
    }
    identity.Mount(*server);
    listeners.push_back({"identity provider",
                         "https",
                         std::move(server),
                         options.identityHost,
                         options.identityPort,
                         {}});
  }

  // Git hosting beside the REST API, its repositories in the state directory.
  GitHosting git(**store, certificateDir + "/git");
  git.Mount(*listeners.front().server);

  for (auto& l : listeners) {
    if (!Bind(l)) {
      const std::string address = l.host + ":" + std::to_string(l.port);
      std::fprintf(stderr, "nimbo-emulator: cannot start the %s: %s\n", l.what.c_str(),
                   nimbo::PathError("listen on", address, errno).c_str());
      return 1;
    }
  }
  for (auto& l : listeners) {
    l.thread = std::thread([&l] { l.server->listen_after_bind(); });
  }
  for (auto& l : listeners) {
    while (!l.server->is_running()) std::this_thread::yield();
    std::printf("nimbo-emulator: %s listening on %s://%s:%d\n", l.what.c_str(), l.scheme.c_str(),
                l.host.c_str(), l.port);
  }
  std::printf(
      "nimbo-emulator: identity provider CA certificate: %s (clients trust it with "
      "SSL_CERT_FILE)\n",
      certificates->caFile.c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&stopSignals, &received);
  for (auto& l : listeners) l.server->stop();
  for (auto& l : listeners) l.thread.join();
  return 0;
}
