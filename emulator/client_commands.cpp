#include "client_commands.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdio>
#include <thread>

#include <httplib.h>

#include "common/state_directory.h"
#include "identity/certificates.h"
#include "session/identity_client.h"
#include "session/user_config.h"
#include "util/os_error.h"
#include "util/quote.h"

namespace nimbo::emulator {

namespace {

// How long exec waits for the listeners to answer, and how often it asks.
constexpr auto kReadyLimit = std::chrono::seconds(30);
constexpr auto kReadyPoll = std::chrono::milliseconds(50);
// How long `env --ports auto` waits for an emulator to start on its directory.
constexpr auto kRunStartLimit = std::chrono::milliseconds(30000);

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
Environment ClientEnvironment(const ClientSettings& settings) {
  return Environment::Inherited().Set(ClientVariables(settings));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ClientVariables(const ClientSettings& settings) {
  return {{"ENV", "local"},
          {"NIMBO_SERVICE_URL", settings.addresses.service},
          {"NIMBO_WEBSITE_URL", settings.addresses.website},
          {"NIMBO_AUTH_DOMAIN", settings.addresses.identity},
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
  // Beside an emulator that runs on the directory, as the README has it.
  Result<StateDirectory> state = StateDirectory::Open(options.dataDir, StateUse::kSettings);
  if (!state) return std::unexpected(state.error());
  // The run's addresses first: a run that is starting makes the certificates of a new
  // directory, and they are then found rather than made a second time beside it.
  Result<std::optional<RunAddresses>> running = ReadRunAddresses(
      state->layout(), options.autoPorts ? kRunStartLimit : std::chrono::milliseconds(0));
  if (!running) return std::unexpected(running.error());
  if (!*running && options.autoPorts) {
    return Fail("no emulator took its ports on " + state->layout().root.string() + " within " +
                std::to_string(kRunStartLimit.count() / 1000) +
                " s: start it first (nimbo-emulator --ports auto --data-dir DIR)");
  }
  Result<IdentityCertificates> certificates =
      EnsureIdentityCertificates(state->layout().certificates, OlderCertificates::kKeep);
  if (!certificates) return std::unexpected(certificates.error());
  const int websitePort = options.websitePort >= 0 ? options.websitePort : 3000;
  const int identityPort = options.identityPort >= 0 ? options.identityPort : 8443;
  const RunAddresses addresses =
      *running ? **running
               : RunAddresses{"http://" + LocalAddressOf(options.host, options.port),
                              "http://" + LocalAddressOf(options.websiteHost, websitePort),
                              LocalAddressOf(options.identityHost, identityPort)};
  const ClientSettings settings{addresses, certificates->caFile.string(),
                                state->layout().clientConfig.string()};
  std::fputs(ExportLines(settings).c_str(), stdout);
  return {};
}

Result<> RunClientCommand(const CommandLine& line, const Listeners& listeners,
                          IdentityService& identity, const ClientSettings& settings,
                          CommandKeeper& keeper, const std::filesystem::path& temporaryState,
                          const StopSignalReader& stopSignals, int& exitStatus) {
  if (!line.options.users.empty()) {
    if (Result<> written =
            WriteSignedInSession(identity, line.options.users.front().name, settings.configFile);
        !written) {
      return written;
    }
  }
  if (Result<> ready = WaitUntilAnswering(listeners); !ready) return ready;
  // The command shares our terminal and process group, so it reads the terminal as any program
  // does, and a Ctrl-C there reaches it directly.
  if (Result<> started = keeper.Start(ClientEnvironment(settings), temporaryState, exitStatus);
      !started) {
    return started;
  }
  pollfd events[2] = {{stopSignals.fd(), POLLIN, 0}, {keeper.endedFd(), POLLIN, 0}};
  while (events[1].revents == 0) {
    if (::poll(events, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail("waiting for the command: " + SystemErrorText(errno));
    }
    // A signal another process sent us alone goes on to the command, which decides how to end
    // within the grace period; one from the terminal has reached the command already.
    if (events[0].revents == 0) continue;
    if (std::optional<StopSignal> sig = stopSignals.Take(); sig && !sig->fromTerminal) {
      keeper.PassSignal(sig->number);
    }
  }
  Result<int> status = keeper.CommandStatus();
  if (!status) return std::unexpected(status.error());
  exitStatus = WIFSIGNALED(*status) ? 128 + WTERMSIG(*status) : WEXITSTATUS(*status);
  return {};
}

}  // namespace nimbo::emulator
