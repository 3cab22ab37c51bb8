#include "client_commands.h"

#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <httplib.h>

#include "common/state_directory.h"
#include "identity/certificates.h"
#include "session/identity_client.h"
#include "session/user_config.h"
#include "util/process.h"
#include "util/program_lookup.h"
#include "util/quote.h"

extern char** environ;

namespace nimbo::emulator {

namespace {

// How long exec waits for the listeners to answer, and how often it asks.
constexpr auto kReadyLimit = std::chrono::seconds(30);
constexpr auto kReadyPoll = std::chrono::milliseconds(50);

// Whether the listener answers its health route with 200. Its own certificate is not checked:
// nothing secret is sent, and the question is only whether it answers.
bool Answers(const Listener& listener) {
  std::string host = listener.host;
  if (host.empty() || host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::" || host == "[::]") host = "::1";
  std::unique_ptr<httplib::Client> client;
  if (listener.scheme == "https") {
    client = std::make_unique<httplib::Client>("https://" + LocalAddressOf(host, listener.port));
    client->enable_server_certificate_verification(false);
  } else {
    client = std::make_unique<httplib::Client>("http://" + LocalAddressOf(host, listener.port));
  }
  client->set_connection_timeout(1);
  client->set_read_timeout(5);
  httplib::Result answer = client->Get("/_emulator/health");
  return answer && answer->status == 200;
}

Result<> WaitUntilAnswering(const Listeners& listeners) {
  const auto deadline = std::chrono::steady_clock::now() + kReadyLimit;
  for (const auto& listener : listeners.all()) {
    while (!Answers(*listener)) {
      if (std::chrono::steady_clock::now() > deadline) {
        return Fail("the " + listener->what + " does not answer on " + listener->host + ":" +
                    std::to_string(listener->port));
      }
      std::this_thread::sleep_for(kReadyPoll);
    }
  }
  return {};
}

Result<> WriteSignedInSession(IdentityService& identity, const std::string& username,
                              const std::string& path) {
  Result<IdentitySignIn> signIn = identity.SignIn(username);
  if (!signIn) return std::unexpected(signIn.error());
  return StoreLogin(UserConfigFile(path), signIn->idToken, signIn->accessToken,
                    std::move(signIn->profile), DebugLog());
}

// Our environment with the client's settings in place of any it had.
std::vector<std::string> ClientEnvironment(const ClientSettings& settings) {
  const auto variables = ClientVariables(settings);
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const bool replaced = std::ranges::any_of(
        variables, [text](const auto& variable) { return text.starts_with(variable.first + "="); });
    if (!replaced) environment.emplace_back(text);
  }
  for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
  return environment;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ClientVariables(const ClientSettings& settings) {
  return {{"ENV", "local"},
          {"NIMBO_AUTH_DOMAIN", settings.authDomain},
          {"SSL_CERT_FILE", settings.caFile},
          {"NIMBO_CONFIG", settings.configFile}};
}

std::string ExportLines(const ClientSettings& settings) {
  std::string lines;
  for (const auto& [name, value] : ClientVariables(settings)) {
    lines += "export " + name + "=" + ShellWord(value) + "\n";
  }
  return lines;
}

Result<> PrintClientEnvironment(const Options& options) {
  Result<StateDirectory> state = StateDirectory::Open(options.dataDir);
  if (!state) return std::unexpected(state.error());
  Result<IdentityCertificates> certificates =
      EnsureIdentityCertificates(state->layout().certificates, OlderCertificates::kKeep);
  if (!certificates) return std::unexpected(certificates.error());
  const int identityPort = options.identityPort >= 0 ? options.identityPort : 8443;
  const ClientSettings settings{LocalAddressOf(options.identityHost, identityPort),
                                certificates->caFile.string(),
                                state->layout().clientConfig.string()};
  std::fputs(ExportLines(settings).c_str(), stdout);
  return {};
}

Result<> CheckCommandFound(const std::vector<std::string>& command) {
  const std::string& program = command.front();
  if (program.find('/') != std::string::npos || !FindOnPath(program).empty()) return {};
  return Fail("exec: \"" + program + "\": executable file not found in $PATH");
}

Result<int> RunClientCommand(const CommandLine& line, const Listeners& listeners,
                             IdentityService& identity, const ClientSettings& settings,
                             const sigset_t& stopSignals, mode_t commandFileModeMask) {
  if (!line.options.users.empty()) {
    if (Result<> written =
            WriteSignedInSession(identity, line.options.users.front().name, settings.configFile);
        !written) {
      return std::unexpected(written.error());
    }
  }
  if (Result<> ready = WaitUntilAnswering(listeners); !ready) return std::unexpected(ready.error());
  // The command shares our terminal and process group, so it reads the terminal as any program
  // does, and a Ctrl-C there reaches it directly; it dies with us should we be killed, and holds
  // none of the emulator's sockets or files.
  ChildOptions options;
  options.environment = ClientEnvironment(settings);
  options.input = ChildStream::Inherit;
  options.endWithParent = true;
  options.onlyStandardStreams = true;
  options.fileModeMask = commandFileModeMask;
  Result<ChildProcess> child = ChildProcess::Start(line.command, options);
  if (!child) return std::unexpected(child.error());
  while (!child->Ended()) {
    siginfo_t info{};
    const timespec tick{0, 50'000'000};
    const int received = sigtimedwait(&stopSignals, &info, &tick);
    // A signal another process sent us alone goes on to the command, which decides how to end;
    // one from the terminal has reached the command already.
    if (received > 0 && info.si_code != SI_KERNEL) child->Signal(received);
  }
  const int status = child->Wait();
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace nimbo::emulator
