#include "session/browser_login.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/http.h"
#include "cli/console.h"
#include "session/connection_threads.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/os_error.h"
#include "util/process.h"
#include "util/run_time_settings.h"
#include "util/secret.h"

namespace nimbo {

namespace {

// The loopback interface only: the callback carries an authorization code, and nothing beyond
// this machine has any business sending one (RFC 8252, section 8.3). Both families: the redirect
// URI names "localhost", which a browser may try as [::1] first, and a family left to any other
// local process would hand it the code.
struct CallbackAddress {
  const char* host;
  const char* shown;  // as a URL writes it, with the port
};
constexpr CallbackAddress kCallbackAddresses[] = {{"127.0.0.1", "127.0.0.1:15900"},
                                                  {"::1", "[::1]:15900"}};
constexpr int kCallbackPort = 15900;
constexpr time_t kCallbackTimeLimitSeconds = 15;
constexpr time_t kIdleConnectionSeconds = 2;
constexpr std::size_t kMaxConnectionThreads = 256;
constexpr const char* kLoggedIn = "Logged in successfully!";
constexpr const char* kCannotOpenBrowser = "Cannot open login URL through browser";
constexpr const char* kForeignCallback =
    "Login refused: this callback does not carry the state of the login in progress";

// The callback server on one address.
struct CallbackServer {
  httplib::Server server;
  int listeningSocket = -1;         // once bound; httplib closes it only once it has served
  std::atomic<bool> serving{true};  // false once its serving has returned
  std::once_flag stopped;
  std::thread thread;  // serves it, but for the first, which the main thread serves
};

// One browser login: what the callback handler checks against and what it needs to stop the
// servers. Callbacks run on the servers' worker threads; the mutex takes them one at a time, so
// two browser tabs never write the session file together.
struct LoginFlow {
  AuthSettings auth;
  const UserConfigFile* file = nullptr;
  const DebugLog* debug = nullptr;
  std::string redirectURI;
  std::string state;         // emptied once a callback has logged the user in
  std::string codeVerifier;  // PKCE: only this process can trade the code
  std::vector<std::unique_ptr<CallbackServer>> servers;
  std::thread stopper;
  std::mutex mutex;
  bool loggedIn = false;
  std::optional<Error> failure;  // a login that cannot be completed here (not saved)
};

// The non-empty pieces of text between the separators.
std::vector<std::string_view> SplitAt(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> pieces;
  for (std::size_t at = text.find_first_not_of(separators); at != std::string_view::npos;) {
    const std::size_t end = text.find_first_of(separators, at);
    pieces.push_back(text.substr(at, end - at));
    at = text.find_first_not_of(separators, end);
  }
  return pieces;
}

void Refuse(httplib::Response& w, const std::string& reason) {
  w.status = 500;
  w.set_content(reason, "text/plain; charset=utf-8");
}

// StopLoginFlow: the listeners close at once; the servers' workers, among them the one still
// writing the successful answer, finish before serving returns on the main thread. The login, a
// failed save and a failed opener may all ask for it: each server is stopped once, and only once
// it is serving (a stop before that would be lost).
void StopLoginFlow(LoginFlow& flow) {
  for (const std::unique_ptr<CallbackServer>& callback : flow.servers) {
    while (!callback->server.is_running() && callback->serving) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::call_once(callback->stopped, [&callback] { callback->server.stop(); });
  }
}

// A callback has ended the login, one way or the other: no later callback is taken, and the
// server stops once this answer is out.
void EndLoginFlow(LoginFlow& flow) {
  flow.state.clear();
  flow.stopper = std::thread([&flow] { StopLoginFlow(flow); });
}

void CallbackHandler(LoginFlow& flow, const httplib::Request& r, httplib::Response& w) {
  flow.debug->Print("Server callback");
  std::lock_guard lock(flow.mutex);
  // The state comes first: a callback that this login did not start (a forged link, or a second
  // tab after the login completed) never reaches the provider.
  if (flow.state.empty() || !r.has_param("state") ||
      !SameSecret(r.get_param_value("state"), flow.state)) {
    Refuse(w, kForeignCallback);
    return;
  }
  std::string code = r.has_param("code") ? r.get_param_value("code") : std::string();
  Result<ProviderTokens> tokens =
      ExchangeAuthorizationCode(flow.auth, code, flow.redirectURI, flow.codeVerifier);
  if (!tokens) {
    Refuse(w, tokens.error().message);
    return;
  }
  Result<nlohmann::json> profile = FetchProfile(flow.auth, tokens->accessToken);
  if (!profile) {
    Refuse(w, profile.error().message);
    return;
  }
  if (Result<> saved = StoreLogin(*flow.file, tokens->idToken, tokens->accessToken,
                                  *std::move(profile), *flow.debug);
      !saved) {
    // Nothing on the provider's side will mend a session that cannot be saved here: the login
    // ends with the reason.
    Refuse(w, "Login failed: " + saved.error().message);
    flow.failure = saved.error();
    EndLoginFlow(flow);
    return;
  }
  w.status = 200;
  // Closing the connection with the answer lets the server stop without waiting for the
  // browser's idle keep-alive connection.
  w.set_header("Connection", "close");
  w.set_content(kLoggedIn, "text/plain; charset=utf-8");
  WriteStdout(std::string(kLoggedIn) + "\n");
  flow.loggedIn = true;
  EndLoginFlow(flow);
}

// Runs the browser commands in turn until one opens the page: it starts and ends with status 0.
// Whether one did, or a callback ended the login meanwhile.
bool OpenLoginPage(LoginFlow& flow, const std::string& url) {
  const std::string setting = ReadSetting(RunTimeSetting::kBrowser).value_or("");
  ChildOptions options;
  options.input = ChildStream::Inherit;  // a text-mode browser is used on this terminal
  for (const std::vector<std::string>& command : BrowserCommands(setting, url)) {
    {
      std::lock_guard lock(flow.mutex);
      if (flow.state.empty()) return true;
    }
    Result<ChildProcess> opener = ChildProcess::Start(command, options);
    if (!opener) {
      flow.debug->Print("Browser", opener.error().message);
      continue;
    }
    const int status = opener->Wait();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
    flow.debug->Print("Browser", command.front(), DescribeWaitStatus(status));
  }
  return false;
}

// The callback route on server, with the limits that keep local processes from holding it up.
void SetUpCallbackServer(LoginFlow& flow, CallbackServer& callback) {
  httplib::Server& server = callback.server;
  auto handler = [&flow](const httplib::Request& r, httplib::Response& w) {
    CallbackHandler(flow, r, w);
  };
  server.Get("/", handler)
      .Post("/", handler)
      .Put("/", handler)
      .Patch("/", handler)
      .Delete("/", handler)
      .Options("/", handler);
  // A connection of its own for every client, and a short wait for the request on each (a browser
  // sends it as it connects): connections that send nothing, from any local process, neither
  // keep the callback waiting nor the login from ending.
  server.new_task_queue = [] { return new ThreadPerConnection(kMaxConnectionThreads); };
  server.set_keep_alive_timeout(kIdleConnectionSeconds);
  server.set_read_timeout(kCallbackTimeLimitSeconds);
  server.set_write_timeout(kCallbackTimeLimitSeconds);
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& w, std::exception_ptr) {
        Refuse(w, "Login failed: internal error");
      });
  // cpp-httplib's own options add SO_REUSEPORT, with which a port already held by another
  // program would be shared silently; SO_REUSEADDR alone makes a taken port fail. The listener
  // is kept from the browser process that we start.
  server.set_socket_options([&callback](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    fcntl(sock, F_SETFD, FD_CLOEXEC);
    callback.listeningSocket = sock;
  });
}

// Binds the callback servers of flow on 127.0.0.1 and [::1], or on 127.0.0.1 alone where this
// machine has no IPv6 loopback. False, said in a debug line naming the address, when the port is
// taken in either family.
bool BindCallbackServers(LoginFlow& flow) {
  for (const CallbackAddress& address : kCallbackAddresses) {
    const bool ipv6 = &address != &kCallbackAddresses[0];
    auto callback = std::make_unique<CallbackServer>();
    SetUpCallbackServer(flow, *callback);
    if (callback->server.bind_to_port(address.host, kCallbackPort)) {
      flow.servers.push_back(std::move(callback));
      continue;
    }
    const int error = errno;
    // A machine without IPv6 (or without its loopback address) has no [::1] that another
    // process could hold: the login goes on with IPv4 alone.
    if (ipv6 && (error == EAFNOSUPPORT || error == EADDRNOTAVAIL)) {
      flow.debug->Print("No IPv6 loopback here: the callback listens on 127.0.0.1 alone");
      continue;
    }
    // Another program on this machine holds the port in this family: a browser would reach it
    // there, with the code. No browser login then.
    flow.debug->Print("Cannot listen on " + std::string(address.shown) + ": " +
                      SystemErrorText(error));
    // The other family's port is let go at once, not kept through the console login.
    for (const std::unique_ptr<CallbackServer>& bound : flow.servers) {
      ::close(bound->listeningSocket);
    }
    flow.servers.clear();
    return false;
  }
  return true;
}

// Serves every callback server of flow until the flow stops them (StopLoginFlow): the first on
// this thread, the others on threads of their own.
void ServeCallbacks(LoginFlow& flow) {
  for (std::size_t i = 1; i < flow.servers.size(); ++i) {
    CallbackServer& callback = *flow.servers[i];
    callback.thread = std::thread([&callback] {
      callback.server.listen_after_bind();
      callback.serving = false;
    });
  }
  CallbackServer& first = *flow.servers.front();
  first.server.listen_after_bind();
  first.serving = false;
  // Whichever server ended first, the flow is over: the others stop too.
  StopLoginFlow(flow);
  for (const std::unique_ptr<CallbackServer>& callback : flow.servers) {
    if (callback->thread.joinable()) callback->thread.join();
  }
}

}  // namespace

Result<std::string> NewLoginState() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string("Cannot make the login state: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return EncodeBase64Url(std::span<const unsigned char>(bytes, sizeof bytes));
}

std::string AuthorizeURL(const AuthSettings& auth, const std::string& redirectURI,
                         const std::string& state, const std::string& codeChallenge) {
  return AuthURL(auth, "/authorize") + "?response_type=code&client_id=" + auth.clientID +
         "&redirect_uri=" + redirectURI + "&state=" + state + "&code_challenge=" + codeChallenge +
         "&code_challenge_method=S256";
}

std::vector<std::vector<std::string>> BrowserCommands(std::string_view browserSetting,
                                                      const std::string& url) {
  std::vector<std::vector<std::string>> commands;
  for (std::string_view entry : SplitAt(browserSetting, ":")) {
    std::vector<std::string> words;
    bool urlPlaced = false;
    for (std::string_view piece : SplitAt(entry, " \t\n")) {
      std::string word(piece);
      for (std::size_t at = word.find("%s"); at != std::string::npos;
           at = word.find("%s", at + url.size())) {
        word.replace(at, 2, url);
        urlPlaced = true;
      }
      words.push_back(std::move(word));
    }
    if (words.empty()) continue;
    if (!urlPlaced) words.push_back(url);
    commands.push_back(std::move(words));
  }
  if (commands.empty()) commands.push_back({"xdg-open", url});
  return commands;
}

Result<BrowserLogin> StartBrowserLoginFlow(const UserConfigFile& file, const DebugLog& debug) {
  Result<std::string> state = NewLoginState();
  if (!state) return std::unexpected(state.error());
  Result<std::string> codeVerifier = NewLoginState();
  if (!codeVerifier) return std::unexpected(codeVerifier.error());

  LoginFlow flow;
  flow.auth = GetAuthSettings();
  flow.file = &file;
  flow.debug = &debug;
  flow.state = *std::move(state);
  flow.codeVerifier = *std::move(codeVerifier);

  debug.Print("Server listening");
  if (!BindCallbackServers(flow)) return BrowserLogin::kUnavailable;
  std::string callbackPort = std::to_string(kCallbackPort);
  debug.Print("PORT", callbackPort);
  flow.redirectURI = "http://localhost:" + callbackPort;

  // The callback is served while the browser command runs: a browser that stays in the foreground
  // (w3m or lynx over SSH) requests the page, and the answer, before it ends.
  const std::string url =
      AuthorizeURL(flow.auth, flow.redirectURI, flow.state, PkceChallengeS256(flow.codeVerifier));
  std::thread watcher([&flow, &url] {
    if (OpenLoginPage(flow, url)) {
      // People log in over SSH with a forwarded port, where the opener succeeds and no browser
      // shows on this machine. Once a callback has ended the login, the line has nothing to say.
      std::lock_guard lock(flow.mutex);
      if (!flow.state.empty()) {
        WriteStdout("Your browser has been opened to log in. If it did not open, visit: " + url +
                    "\n");
      }
      return;
    }
    flow.debug->Print(kCannotOpenBrowser);
    StopLoginFlow(flow);
  });

  ServeCallbacks(flow);
  if (flow.stopper.joinable()) flow.stopper.join();
  // The browser command is ours to reap; a text browser ends when its user leaves it.
  watcher.join();
  debug.Print("Server finished");
  if (flow.loggedIn) return BrowserLogin::kLoggedIn;
  if (flow.failure) return std::unexpected(*flow.failure);
  return BrowserLogin::kUnavailable;
}

}  // namespace nimbo
