#include "session/console_login.h"

#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "cli/console.h"
#include "util/json.h"

namespace nimbo {

namespace {

constexpr int kStdin = 0;
constexpr const char* kRealm = "Username-Password-Authentication";
constexpr std::string_view kPasswordPrompt = "Password: ";

// The terminal settings to put back when a signal stops or ends the process while echo is off,
// and those to set again when it continues; a shell left without echo, or a password shown after
// `fg`, is the one thing a password prompt must never do to its user.
termios savedTerminal;
termios quietTerminal;
volatile sig_atomic_t echoOffFd = -1;
// The signals that end the process, and Ctrl-Z's, which stops it.
constexpr std::array kWatchedSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

extern "C" void RestoreTerminalAndExit(int sig) {
  if (echoOffFd >= 0) tcsetattr(echoOffFd, TCSANOW, &savedTerminal);
  // The unechoed line stays open; end it so the shell prompt starts on a line of its own.
  ssize_t ignored = write(1, "\n", 1);
  (void)ignored;
  if (sig == SIGINT) _exit(1);
  signal(sig, SIG_DFL);
  raise(sig);
}

void SetDisposition(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, nullptr);
}

// Ctrl-Z: the terminal goes back to the shell with echo on, the process stops as it would have
// without us, and when it continues (`fg`), echo goes off again and the prompt is shown anew
// (the terminal dropped what was typed before Ctrl-Z).
extern "C" void RestoreTerminalAndStop(int sig) {
  const int savedErrno = errno;
  if (echoOffFd >= 0) tcsetattr(echoOffFd, TCSANOW, &savedTerminal);
  SetDisposition(sig, SIG_DFL);
  raise(sig);  // kept pending while this handler blocks it
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, sig);
  pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);  // the process stops here until SIGCONT
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  SetDisposition(sig, RestoreTerminalAndStop);
  // Continued in the background, this waits (SIGTTOU) until the shell hands the terminal back.
  if (echoOffFd >= 0) {
    tcsetattr(echoOffFd, TCSANOW, &quietTerminal);
    ssize_t ignored = write(1, kPasswordPrompt.data(), kPasswordPrompt.size());
    (void)ignored;
  }
  errno = savedErrno;
}

std::string ReadError(int error) {
  return std::string("Cannot read password: ") + std::strerror(error);
}

// Echo off on a terminal for as long as it lives, the terminal's settings and the signals'
// dispositions restored on every way out.
class EchoOff {
 public:
  EchoOff(int fd, const termios& saved) : fd_(fd) {
    savedTerminal = saved;
    quietTerminal = saved;
    quietTerminal.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    echoOffFd = fd;
    for (std::size_t i = 0; i < kWatchedSignals.size(); ++i) {
      const int sig = kWatchedSignals[i];
      sigaction(sig, nullptr, &previous_[i]);
      // A signal ignored before (nohup, a job of a shell without job control) stays ignored.
      if (previous_[i].sa_handler == SIG_IGN) continue;
      SetDisposition(sig, sig == SIGTSTP ? RestoreTerminalAndStop : RestoreTerminalAndExit);
    }
    // TCSANOW rather than TCSAFLUSH: what the user typed ahead is the password.
    tcsetattr(fd, TCSANOW, &quietTerminal);
  }
  ~EchoOff() {
    // First, so that a stop arriving now leaves the terminal to this restore.
    echoOffFd = -1;
    tcsetattr(fd_, TCSANOW, &savedTerminal);
    for (std::size_t i = 0; i < kWatchedSignals.size(); ++i) {
      sigaction(kWatchedSignals[i], &previous_[i], nullptr);
    }
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  std::array<struct sigaction, kWatchedSignals.size()> previous_{};
};

// Reads up to the line end byte by byte, so nothing after the line is taken from the input
// (the password follows the user name on the same descriptor). nullopt: end of input before
// anything was read. The line end is not part of the result; carriage returns are dropped.
Result<std::optional<std::string>> ReadLine(int fd) {
  std::string line;
  bool readAny = false;
  for (;;) {
    char c = 0;
    ssize_t n = read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ReadError(errno));
    }
    if (n == 0) break;
    readAny = true;
    if (c == '\n') break;
    if (c != '\r') line += c;
  }
  if (!readAny) return std::optional<std::string>();
  return std::optional<std::string>(std::move(line));
}

Result<std::string> ReadPassword(int fd) {
  termios settings;
  if (tcgetattr(fd, &settings) != 0) {
    int error = errno;
    WriteStdout(std::string(kPasswordPrompt));
    return Fail(ReadError(error));
  }
  // Echo goes off before the prompt appears, so nothing typed after the prompt is ever shown.
  EchoOff echoOff(fd, settings);
  WriteStdout(std::string(kPasswordPrompt));
  Result<std::optional<std::string>> line = ReadLine(fd);
  if (!line) return std::unexpected(line.error());
  if (!*line) return Fail("Cannot read password: end of input");
  return **std::move(line);
}

}  // namespace

std::string FirstWord(std::string_view line) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
  std::size_t begin = 0;
  while (begin < line.size() && blank(line[begin])) ++begin;
  std::size_t end = begin;
  while (end < line.size() && !blank(line[end])) ++end;
  return std::string(line.substr(begin, end - begin));
}

Result<std::string> TokenRequestBody(const AuthSettings& auth, const std::string& username,
                                     const std::string& password) {
  nlohmann::ordered_json request = {
      {"client_id", auth.clientID},
      {"client_secret", auth.clientSecret},
      {"audience", AuthURL(auth, "/api/v2/")},
      {"grant_type", auth.grantType},
      {"username", username},
      {"password", password},
      {"realm", kRealm},
      {"scope", "openid"},
  };
  try {
    return request.dump();
  } catch (const nlohmann::json::exception&) {
    // The writer's own message quotes the offending byte: it must not reach the screen.
    return Fail("The user name or password is not valid UTF-8");
  }
}

Result<ProviderTokens> DecodePasswordGrantAnswer(long status, const std::string& body) {
  if (status >= 300 && status <= 399) {
    return Fail("The identity provider answered with a redirect (status " + std::to_string(status) +
                "); the password is sent to nowhere but its token endpoint");
  }
  // Apart from a redirect and an answer that is no JSON, the status is not judged: a refusal
  // carries "error", a success the tokens. The parser's own message is not shown, as it quotes
  // the text it stopped at, which may be part of a token.
  auto parsed = ParseJson(body);
  if (!parsed) {
    // A failing provider, or a proxy in front of it, answers with a page: its status says more.
    if (status < 200 || status > 299)
      return Fail("Cannot fetch token: status " + std::to_string(status));
    return Fail("Cannot read the identity provider's answer: it is not JSON");
  }
  const nlohmann::json& credentials = *parsed;
  if (!credentials.is_object()) {
    return Fail("Cannot read the identity provider's answer: it is not a JSON object");
  }
  if (auto error = credentials.find("error"); error != credentials.end() && !error->is_null()) {
    if (const std::string* description = TextMember(credentials, "error_description")) {
      return Fail(ProviderText(*description));
    }
    if (error->is_string()) {
      return Fail("The identity provider refused the login: " +
                  ProviderText(error->get<std::string>()));
    }
    return Fail("The identity provider refused the login");
  }
  const std::string* accessToken = TextMember(credentials, "access_token");
  if (accessToken == nullptr) {
    return Fail("The identity provider's answer holds no access token");
  }
  const std::string* idToken = TextMember(credentials, "id_token");
  if (idToken == nullptr) return Fail("The identity provider's answer holds no identity token");
  return ProviderTokens{*accessToken, *idToken};
}

Result<> RunConsoleLoginFlow(const UserConfigFile& file, const DebugLog& debug) {
  WriteStdout("User: ");
  // A failed read (end of input) leaves the user name empty; the provider then refuses it.
  std::string username;
  if (Result<std::optional<std::string>> line = ReadLine(kStdin); line && *line) {
    username = FirstWord(**line);
  }

  Result<std::string> password = ReadPassword(kStdin);
  if (!password) return std::unexpected(password.error());
  WriteStdout("\n");

  AuthSettings auth = GetAuthSettings();
  Result<std::string> body = TokenRequestBody(auth, username, *password);
  if (!body) return std::unexpected(body.error());
  HttpRequest request;
  request.method = "POST";
  request.url = AuthURL(auth, "/oauth/token");
  request.headers = {"Content-Type: application/json", "Accept: application/json"};
  request.body = *std::move(body);
  request.redirects = Redirects::kNever;
  Result<HttpResponse> response = Perform(request);
  if (!response) return std::unexpected(response.error());

  Result<ProviderTokens> tokens = DecodePasswordGrantAnswer(response->status, response->body);
  if (!tokens) return std::unexpected(tokens.error());
  Result<nlohmann::json> profile = FetchProfile(auth, tokens->accessToken);
  if (!profile) return std::unexpected(profile.error());
  if (auto stored =
          StoreLogin(file, tokens->idToken, tokens->accessToken, *std::move(profile), debug);
      !stored) {
    return stored;
  }
  WriteStdout("Logged in successfully!\n");
  return {};
}

}  // namespace nimbo
