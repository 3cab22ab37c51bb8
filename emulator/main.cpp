// nimbo-emulator: a local stand-in for the hosted model service. main wires the emulated servers
// (REST API, the Git hosting and the asset storage on one listener behind the front that also
// answers the prediction route, the identity provider on another, the website on a third) and
// the deployments to the state directory and the listeners; SIGINT, SIGTERM or SIGHUP (under exec:
// the end of its command) stop them all, every driver first.
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>

#include "client_commands.h"
#include "common/state_directory.h"
#include "common/store.h"
#include "git_hosting/git_hosting.h"
#include "health.h"
#include "help.h"
#include "identity/certificates.h"
#include "identity/identity_service.h"
#include "listeners.h"
#include "options.h"
#include "rest/delayed_deployments.h"
#include "rest/rest_front.h"
#include "rest/rest_service.h"
#include "rest/running_deployments.h"
#include "session/identity_client.h"
#include "storage/storage_service.h"
#include "util/file_descriptor.h"
#include "website/website_service.h"

namespace nimbo::emulator {

namespace {

Result<> SeedUsers(Store& store, const std::vector<SeedUser>& users) {
  for (const SeedUser& user : users) {
    if (Result<> added = store.AddUser(user.name, user.password, user.nickname); !added) {
      return added;
    }
    for (const std::string& token : user.tokens) {
      if (Result<> added = store.AddToken(user.name, token); !added) return added;
    }
    for (const ModelKey& model : user.models) {
      ModelRecord record;
      record.key = model;
      if (Result<bool> made = store.CreateModel(record); !made) {
        return std::unexpected(made.error());
      }
    }
  }
  return {};
}

// The identity provider reaches the users through the store; a store that fails knows nobody.
IdentityUsers UsersOf(Store& store) {
  return IdentityUsers{
      .find = [&store](const std::string& name) -> std::optional<IdentityUser> {
        Result<std::optional<UserRecord>> user = store.FindUser(name);
        if (!user || !*user) return std::nullopt;
        return IdentityUser{(*user)->username, (*user)->password, (*user)->nickname};
      },
      .issueToken = [&store](const std::string& name) { return store.IssueToken(name); },
  };
}

// Everything an emulated server exposes beyond loopback, for the warning that says so.
void WarnBeyondLoopback(const Listeners& listeners, TestControls controls) {
  for (const auto& l : listeners.all()) {
    if (IsLoopbackHost(l->host)) continue;
    std::fprintf(
        stderr,
        "nimbo-emulator: warning: the %s listens on %s:%d, beyond loopback: other "
        "machines that reach it can use %s%s\n",
        l->what.c_str(), l->host.c_str(), l->port, l->exposes.c_str(),
        controls == TestControls::kOn ? " (the control API answers loopback peers only)" : "");
  }
}

// What deploy and teardown requests set going: the models run by their drivers, or, with
// --fake-deployments, statuses that move after a delay.
std::unique_ptr<Deployments> MakeDeployments(Store& store, const StateLayout& layout,
                                             const Options& options) {
  if (options.fakeDeployments) return std::make_unique<DelayedDeployments>(store, options.delay);
  std::vector<std::string> missing;
  DriverPrograms drivers = FindReferenceDrivers(missing);
  for (const std::string& program : missing) {
    std::fprintf(stderr,
                 "nimbo-emulator: warning: %s is neither on PATH nor installed beside "
                 "nimbo-emulator: deployments that need it will fail\n",
                 program.c_str());
  }
  return std::make_unique<RunningDeployments>(
      store,
      DeploymentPlaces{layout.deployments.string(), layout.git.string(),
                       (layout.storage / "objects").string()},
      std::move(drivers), options.startLimit);
}

// exitStatus: what the process ends with when Run succeeds (under exec, its command's status).
Result<> Run(const CommandLine& line, int& exitStatus) {
  const Options& options = line.options;
  // Stop signals are taken by sigwait below (or exec's wait), never by a server thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // The REST port's front holds two descriptors for each prediction in flight.
  RaiseOpenFileLimit();

  // Declared first, so that it goes last: everything below keeps its files in it.
  Result<StateDirectory> state = StateDirectory::Open(options.dataDir);
  if (!state) return std::unexpected(state.error());
  const StateLayout& layout = state->layout();
  Result<std::unique_ptr<Store>> store = Store::Open(layout.database.string());
  if (!store) return std::unexpected(store.error());
  if (Result<> seeded = SeedUsers(**store, options.users); !seeded) return seeded;
  Result<std::unique_ptr<StorageService>> storage = StorageService::Open(layout.storage.string());
  if (!storage) return std::unexpected(storage.error());
  Result<IdentityCertificates> certificates = EnsureIdentityCertificates(layout.certificates);
  if (!certificates) return std::unexpected(certificates.error());

  // Made after the store and destroyed before it: the drivers it runs report into it.
  const std::unique_ptr<Deployments> deployments = MakeDeployments(**store, layout, options);
  RestService rest(**store, *deployments,
                   [&s = **storage](const auto&... args) { return s.SignedUrl(args...); });
  GitHosting git(**store, layout.git.string());
  const AuthSettings auth = GetAuthSettings();
  IdentityService identity(UsersOf(**store), IdentityOptions{auth.clientID, auth.clientSecret,
                                                             auth.grantType, options.autoApprove});
  WebsiteService website(**store, *deployments);

  Listeners listeners;
  // The servers that the client reaches at the service's address share the REST API's listener,
  // behind the front that answers the prediction route.
  httplib::Server& api =
      listeners.Add("REST API", "http", "the REST API, the Git hosting and the asset storage",
                    std::make_unique<httplib::Server>(), options.host, options.port,
                    std::make_unique<RestFront>(**store, *deployments, options.predictions));
  rest.Mount(api, options.testControls);
  (*storage)->Mount(api, options.testControls);
  git.Mount(api, options.testControls);
  auto https = std::make_unique<httplib::SSLServer>(certificates->certFile.c_str(),
                                                    certificates->keyFile.c_str());
  if (!https->is_valid()) return Fail("cannot load " + certificates->certFile.string());
  // Side by side runs on free ports (the unit tests) must not compete for the fixed one.
  const int identityPort = options.identityPort >= 0 ? options.identityPort
                           : options.port == 0       ? 0
                                                     : 8443;
  httplib::Server& login = listeners.Add("identity provider", "https",
                                         "the login page and the token endpoint of every user",
                                         std::move(https), options.identityHost, identityPort);
  identity.Mount(login, options.testControls);
  const int websitePort = options.websitePort >= 0 ? options.websitePort
                          : options.port == 0      ? 0
                                                   : 3000;
  httplib::Server& site =
      listeners.Add("website", "http", "the website's pages and its sign-in",
                    std::make_unique<httplib::Server>(), options.websiteHost, websitePort);
  website.Mount(site);
  Health health(listeners);
  health.MountOnEveryListener();

  if (Result<> bound = listeners.Bind(); !bound) return bound;
  // What an earlier run left running starts again before the first request is served.
  if (Result<> resumed = deployments->Resume(); !resumed) return resumed;
  // In the order added: the REST API's, the identity provider's, the website's.
  const Listener& apiListener = *listeners.all()[0];
  const Listener& loginListener = *listeners.all()[1];
  const std::string identityAddress = LocalAddressOf(loginListener.host, loginListener.port);
  AuthSettings websiteIdentity = auth;
  websiteIdentity.domain = identityAddress;
  websiteIdentity.caFile = certificates->caFile.string();
  website.Connect(
      {websiteIdentity, "http://" + LocalAddressOf(apiListener.host, apiListener.port)});
  WarnBeyondLoopback(listeners, options.testControls);
  if (Result<> started = listeners.Start(); !started) return started;
  // Under exec, standard output is its command's: the emulator's lines go to standard error.
  std::FILE* report = line.mode == Mode::kExec ? stderr : stdout;
  for (const auto& l : listeners.all()) {
    std::fprintf(report, "nimbo-emulator: %s listening on %s://%s:%d\n", l->what.c_str(),
                 l->scheme.c_str(), l->host.c_str(), l->port);
  }
  std::fprintf(report,
               "nimbo-emulator: identity provider CA certificate: %s (clients trust it with "
               "SSL_CERT_FILE)\n",
               certificates->caFile.c_str());
  std::fflush(report);

  exitStatus = 0;
  if (line.mode == Mode::kExec) {
    Result<int> ran = RunClientCommand(
        line, listeners, identity,
        {identityAddress, certificates->caFile.string(), layout.clientConfig.string()},
        stopSignals);
    // Whatever the command left deployed stops with the emulator, as at a stop signal.
    deployments->StopAll();
    listeners.Stop();
    if (!ran) return std::unexpected(ran.error());
    exitStatus = *ran;
    return {};
  }
  int received = 0;
  sigwait(&stopSignals, &received);
  // The drivers first: a prediction waiting on one ends with it, so the stop is bounded.
  deployments->StopAll();
  listeners.Stop();
  return {};
}

}  // namespace

}  // namespace nimbo::emulator

int main(int argc, char** argv) {
  using namespace nimbo::emulator;
  nimbo::Result<CommandLine> line = ParseCommandLine(argc, argv);
  if (!line) {
    std::fprintf(stderr, "nimbo-emulator: %s\n", line.error().message.c_str());
    return 2;
  }
  if (line->showHelp) {
    std::fputs(HelpText().c_str(), stdout);
    return 0;
  }
  if (line->mode == Mode::kEnv) {
    if (nimbo::Result<> printed = PrintClientEnvironment(line->options); !printed) {
      std::fprintf(stderr, "nimbo-emulator: %s\n", printed.error().message.c_str());
      return 1;
    }
    return 0;
  }
  if (line->mode == Mode::kExec) {
    // A command that cannot run is known before anything starts (127, as a shell has it).
    if (nimbo::Result<> found = CheckCommandFound(line->command); !found) {
      std::fprintf(stderr, "nimbo-emulator: %s\n", found.error().message.c_str());
      return 127;
    }
  }
  int exitStatus = 0;
  if (nimbo::Result<> ran = Run(*line, exitStatus); !ran) {
    std::fprintf(stderr, "nimbo-emulator: %s\n", ran.error().message.c_str());
    // Under exec, 125 tells a failure of the emulator from any status of the command.
    return line->mode == Mode::kExec ? 125 : 1;
  }
  return exitStatus;
}
