#include "session/browser_login.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/http.h"
#include "cli/console.h"
#include "session/user.h"
#include "util/secret.h"

extern char** environ;

namespace nimbo {

namespace {

// The loopback interface only: the callback carries an authorization code, and nothing beyond
// this machine has any business sending one (RFC 8252, section 8.3).
constexpr const char* kCallbackHost = "127.0.0.1";
constexpr int kCallbackPort = 15900;
constexpr time_t kCallbackTimeLimitSeconds = 15;
constexpr const char* kLoggedIn = "Logged in successfully!";
constexpr const char* kCannotOpenBrowser = "Cannot open login URL through browser";
constexpr const char* kForeignCallback =
    "Login refused: this callback does not carry the state of the login in progress";

// One browser login: what the callback handler checks against and what it needs to stop the
// server. Callbacks run on the server's worker threads; the mutex takes them one at a time, so
// two browser tabs never write the session file together.
struct LoginFlow {
  AuthSettings auth;
  std::string redirectURI;
  std::string state;  // emptied once a callback has logged the user in
  httplib::Server server;
  int listener = -1;  // the server's socket: stop() leaves it open when serving never began
  std::thread stopper;
  std::mutex mutex;
};

struct Tokens {
  std::string accessToken;
  nlohmann::json idToken;  // text, or null when the provider sent none
};

std::string Base64URL(const unsigned char* data, std::size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((size * 4 + 2) / 3);
  for (std::size_t i = 0; i < size; i += 3) {
    unsigned int chunk = static_cast<unsigned int>(data[i]) << 16;
    if (i + 1 < size) chunk |= static_cast<unsigned int>(data[i + 1]) << 8;
    if (i + 2 < size) chunk |= data[i + 2];
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    if (i + 1 < size) out += kAlphabet[(chunk >> 6) & 63];
    if (i + 2 < size) out += kAlphabet[chunk & 63];
  }
  return out;
}

// The authorization-code grant (RFC 6749, section 4.1.3) with HTTP Basic client authentication.
Result<Tokens> ExchangeCode(const AuthSettings& auth, const std::string& code,
                            const std::string& redirectURI) {
  HttpRequest request;
  request.method = "POST";
  request.url = AuthURL(auth, "/oauth/token");
  request.headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
  request.body = FormEncode(
      {{"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", redirectURI}});
  request.basic_user = auth.clientID;
  request.basic_password = auth.clientSecret;
  Result<HttpResponse> response = Perform(request);
  if (!response) return std::unexpected(response.error());
  if (response->status < 200 || response->status > 299) {
    return Fail("Cannot fetch token: " + ProviderRefusal(response->status, response->body));
  }
  nlohmann::json answer = nlohmann::json::parse(response->body, nullptr, false);
  if (!answer.is_object()) return Fail("Cannot fetch token: the answer is not a JSON object");
  auto access = answer.find("access_token");
  if (access == answer.end() || !access->is_string()) {
    return Fail("Cannot fetch token: the answer holds no access token");
  }
  Tokens tokens{access->get<std::string>(), nullptr};
  if (auto id = answer.find("id_token"); id != answer.end() && id->is_string()) {
    tokens.idToken = *id;
  }
  return tokens;
}

void Refuse(httplib::Response& w, const std::string& reason) {
  w.status = 500;
  w.set_content(reason, "text/plain; charset=utf-8");
}

// StopLoginFlow: the listener closes at once; the server's workers, among them the one still
// writing the successful answer, finish before serving returns on the main thread.
void StopLoginFlow(httplib::Server& server) { server.stop(); }

void CallbackHandler(LoginFlow& flow, const httplib::Request& r, httplib::Response& w) {
  Debugln("Server callback");
  std::lock_guard lock(flow.mutex);
  // The state comes first: a callback that this login did not start (a forged link, or a second
  // tab after the login completed) never reaches the provider.
  if (flow.state.empty() || !r.has_param("state") ||
      !SameSecret(r.get_param_value("state"), flow.state)) {
    Refuse(w, kForeignCallback);
    return;
  }
  std::string code = r.has_param("code") ? r.get_param_value("code") : std::string();
  Result<Tokens> tokens = ExchangeCode(flow.auth, code, flow.redirectURI);
  if (!tokens) {
    Refuse(w, tokens.error().message);
    return;
  }
  Result<nlohmann::json> profile = FetchProfile(flow.auth, tokens->accessToken);
  if (!profile) {
    Refuse(w, profile.error().message);
    return;
  }
  User().UpdateUserConfig(nlohmann::json{{"JWT", tokens->idToken},
                                         {"AccessToken", tokens->accessToken},
                                         {"profile", *std::move(profile)}});
  w.status = 200;
  // Closing the connection with the answer lets the server stop without waiting for the
  // browser's idle keep-alive connection.
  w.set_header("Connection", "close");
  w.set_content(kLoggedIn, "text/plain; charset=utf-8");
  WriteStdout(std::string(kLoggedIn) + "\n");
  flow.state.clear();
  flow.stopper = std::thread([&flow] { StopLoginFlow(flow.server); });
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
  return Base64URL(bytes, sizeof bytes);
}

std::string AuthorizeURL(const AuthSettings& auth, const std::string& redirectURI,
                         const std::string& state) {
  return AuthURL(auth, "/authorize") + "?response_type=code&client_id=" + auth.clientID +
         "&redirect_uri=" + redirectURI + "&state=" + state;
}

Result<> OpenBrowser(const std::string& url) {
  const char* browser = std::getenv("BROWSER");
  std::string program = browser != nullptr && *browser != '\0' ? browser : "xdg-open";
  std::string argument = url;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) {
    return Fail(kCannotOpenBrowser);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(kCannotOpenBrowser);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Fail(kCannotOpenBrowser);
  return {};
}

Result<> StartBrowserLoginFlow() {
  Result<std::string> state = NewLoginState();
  if (!state) return std::unexpected(state.error());

  LoginFlow flow;
  flow.auth = GetAuthSettings();
  flow.state = *std::move(state);
  httplib::Server& server = flow.server;
  auto handler = [&flow](const httplib::Request& r, httplib::Response& w) {
    CallbackHandler(flow, r, w);
  };
  server.Get("/", handler)
      .Post("/", handler)
      .Put("/", handler)
      .Patch("/", handler)
      .Delete("/", handler)
      .Options("/", handler);
  server.set_read_timeout(kCallbackTimeLimitSeconds);
  server.set_write_timeout(kCallbackTimeLimitSeconds);
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& w, std::exception_ptr) {
        Refuse(w, "Login failed: internal error");
      });
  // cpp-httplib's own options add SO_REUSEPORT, with which a port already held by another
  // program would be shared silently; SO_REUSEADDR alone makes a taken port fail. The listener
  // is kept from the browser process that we start.
  server.set_socket_options([&flow](int sock) {
    flow.listener = sock;
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    fcntl(sock, F_SETFD, FD_CLOEXEC);
  });

  Debugln("Server listening");
  if (!server.bind_to_port(kCallbackHost, kCallbackPort)) {
    return Fail("Cannot listen on " + std::string(kCallbackHost) + ":" +
                std::to_string(kCallbackPort));
  }
  std::string callbackPort = std::to_string(kCallbackPort);
  Debugln("PORT", callbackPort);
  flow.redirectURI = "http://localhost:" + callbackPort;

  std::string url = AuthorizeURL(flow.auth, flow.redirectURI, flow.state);
  if (Result<> opened = OpenBrowser(url); !opened) {
    // The console flow comes next; the callback port is no longer ours to hold.
    close(flow.listener);
    return opened;
  }
  // People log in over SSH with a forwarded port, where no browser opens on this machine.
  WriteStdout("Your browser has been opened to log in. If it did not open, visit: " + url + "\n");

  server.listen_after_bind();
  if (flow.stopper.joinable()) flow.stopper.join();
  Debugln("Server finished");
  return {};
}

}  // namespace nimbo
