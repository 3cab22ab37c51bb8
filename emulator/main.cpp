// nimbo-emulator: a local stand-in for the hosted model service. main wires the emulated servers
// (REST API, the Git hosting and the asset storage on one listener behind the front that also
// answers the prediction route, the identity provider on another, the website on a third) and
// the deployments to the state directory and the listeners; SIGINT, SIGTERM or SIGHUP (under exec:
// the end of its command) stop them all, every driver first.
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "client_commands.h"
#include "command_keeper.h"
#include "common/disk_full.h"
#include "common/model_logs.h"
#include "common/space_reserve.h"
#include "common/state_directory.h"
#include "common/state_export.h"
#include "common/store.h"
#include "export_command.h"
#include "export_service.h"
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
#include "run_addresses.h"
#include "session/identity_client.h"
#include "storage/storage_service.h"
#include "trust/browser_trust.h"
#include "util/file_descriptor.h"
#include "util/scope_exit.h"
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
        return IdentityUser{(*user)->username, (*user)->nickname};
      },
      .checkPassword =
          [&store](const std::string& name, const std::string& password) {
            Result<bool> right = store.CheckPassword(name, password);
            return right && *right;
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
        "machines that reach it, and web pages through any host name that points at it, can use "
        "%s%s\n",
        l->what.c_str(), l->host.c_str(), l->port, l->exposes.c_str(),
        controls == TestControls::kOn ? " (the control API answers loopback peers only)" : "");
  }
}

// What deploy and teardown requests set going: the models run by their drivers, or, with
// --fake-deployments, statuses that move after a delay.
std::unique_ptr<Deployments> MakeDeployments(Store& store, ModelLogs& logs,
                                             const StateLayout& layout, const Options& options) {
  if (options.fakeDeployments) return std::make_unique<DelayedDeployments>(store, options.delay);
  std::vector<std::string> missing;
  DriverPrograms drivers = FindReferenceDrivers(missing);
  for (const std::string& program : missing) {
    std::fprintf(stderr,
                 "nimbo-emulator: warning: %s is neither on PATH nor installed beside "
                 "nimbo-emulator: deployments that need it will fail\n",
                 program.c_str());
  }
  DriverIsolation isolation;
  if (options.noSandbox) {
    std::fprintf(stderr,
                 "nimbo-emulator: warning: --no-sandbox: deployments run without a sandbox, as "
                 "this user's own processes that reach every file and address it can\n");
  } else if (Result<SandboxSettings> sandbox = PrepareSandbox(layout.root.string(), drivers);
             sandbox) {
    isolation.sandbox = *std::move(sandbox);
  } else {
    isolation.refusal = sandbox.error().message +
                        "; deployments fail unless the emulator is started with --no-sandbox, "
                        "which runs them without one";
    std::fprintf(stderr, "nimbo-emulator: warning: %s\n", isolation.refusal.c_str());
  }
  return std::make_unique<RunningDeployments>(
      store, logs,
      DeploymentPlaces{layout.deployments.string(), layout.git.string(),
                       (layout.storage / "objects").string(), layout.runtime.string()},
      std::move(drivers), std::move(isolation), options.startLimit);
}

// --export-on-exit, once nothing changes the state any more: every driver and listener stopped.
Result<> ExportAtExit(const Options& options, const StateLayout& layout, Store& store,
                      std::FILE* report) {
  if (options.exportOnExit.empty()) return {};
  if (Result<> exported = ExportState(layout, store, options.exportOnExit); !exported) {
    return exported;
  }
  std::fprintf(report, "nimbo-emulator: exported the state into %s\n",
               options.exportOnExit.c_str());
  std::fflush(report);
  return {};
}

// exitStatus: what the process ends with; Run sets it when it succeeds (under exec, to its
// command's status) and when exec's command cannot start, and leaves it otherwise. keeper: exec's.
Result<> Run(const CommandLine& line, CommandKeeper* keeper, int& exitStatus) {
  const Options& options = line.options;
  // Stop signals are read below (or by exec's wait), never taken by a server thread: blocked
  // here, before any thread starts.
  Result<StopSignalReader> stopSignals =
      StopSignalReader::Open(StopSignalReader::AtEnd::kKeepBlocked);
  if (!stopSignals) return std::unexpected(stopSignals.error());
  signal(SIGPIPE, SIG_IGN);
  // The REST port's front holds two descriptors for each prediction in flight.
  RaiseOpenFileLimit();

  // Declared first, so that it goes last: everything below keeps its files in it.
  Result<StateDirectory> state = StateDirectory::Open(options.dataDir);
  if (!state) return std::unexpected(state.error());
  const StateLayout& layout = state->layout();
  // Under exec, standard output is its command's: the emulator's lines go to standard error.
  std::FILE* report = line.mode == Mode::kExec ? stderr : stdout;
  for (const auto& removed : state->removedLeftovers()) {
    std::fprintf(report, "nimbo-emulator: removed %s, the state a killed run left\n",
                 removed.c_str());
  }
  if (!options.importFrom.empty()) {
    if (Result<> imported = ImportState(options.importFrom, layout); !imported) return imported;
    std::fprintf(report, "nimbo-emulator: imported the state exported into %s\n",
                 options.importFrom.c_str());
  }
  // Before the store and the logs, which give it up and take it again.
  SpaceReserve reserve(layout.spaceReserve);
  if (!reserve.Held()) {
    std::fprintf(stderr,
                 "nimbo-emulator: warning: the disk of %s is full: teardowns and deletions free "
                 "room; other writes are refused until there is some\n",
                 layout.root.c_str());
  }
  Result<std::unique_ptr<Store>> store =
      Store::Open(layout.database.string(), {.reserve = &reserve});
  if (!store) return std::unexpected(store.error());
  if (Result<> seeded = SeedUsers(**store, options.users); !seeded) {
    // A full disk does not keep the emulator from starting on what it has.
    if (!IsDiskFull(seeded.error())) return seeded;
    std::fprintf(stderr, "nimbo-emulator: warning: cannot seed the users and models: %s\n",
                 seeded.error().message.c_str());
  }
  ModelLogs logs(layout.logs, options.logLimit, &reserve);
  if (Result<std::vector<ModelRecord>> models = (*store)->ListEveryModel()) {
    std::vector<ModelKey> keys;
    for (const ModelRecord& model : *models) keys.push_back(model.key);
    logs.KeepOnly(keys);
  }
  Result<std::unique_ptr<StorageService>> storage = StorageService::Open(layout.storage.string());
  if (!storage) return std::unexpected(storage.error());
  Result<IdentityCertificates> certificates =
      EnsureIdentityCertificates(layout.certificates, OlderCertificates::kRenew);
  if (!certificates) return std::unexpected(certificates.error());
  // Asked of certutil now, while no thread of ours runs and no listener is open for it to inherit.
  const std::optional<std::string> trustHint =
      line.mode == Mode::kServe ? BrowserTrustHint(options.dataDir, certificates->caFile)
                                : std::nullopt;

  // Made after the store and the logs and destroyed before them: the drivers report into both.
  const std::unique_ptr<Deployments> deployments = MakeDeployments(**store, logs, layout, options);
  RestService rest(**store, logs, *deployments,
                   [&s = **storage](const auto&... args) { return s.SignedUrl(args...); });
  GitHosting git(**store, layout.git.string());
  const AuthSettings auth = GetAuthSettings();
  IdentityService identity(UsersOf(**store), IdentityOptions{auth.clientID, auth.clientSecret,
                                                             auth.grantType, options.autoApprove});
  WebsiteService website(**store, logs, *deployments);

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
  const Listener& siteListener = *listeners.all()[2];
  identity.AddRedirectURIs(WebsiteService::RedirectURIs(siteListener.port));
  WarnBeyondLoopback(listeners, options.testControls);
  if (Result<> started = listeners.Start(); !started) return started;
  // For `env` beside this run: the ports it took may be free ones.
  const RunAddresses addresses = AddressesOf(apiListener, siteListener, loginListener);
  // A full disk must not keep the emulator from starting: only `env` misses the ports then.
  if (Result<> written = WriteRunAddresses(layout, addresses); !written) {
    std::fprintf(stderr,
                 "nimbo-emulator: warning: %s: nimbo-emulator env cannot learn this run's "
                 "addresses\n",
                 written.error().message.c_str());
  }
  const ScopeExit forgetAddresses([&layout] { ::unlink(layout.addresses.c_str()); });
  for (const auto& l : listeners.all()) {
    std::fprintf(report, "nimbo-emulator: %s listening on %s://%s:%d\n", l->what.c_str(),
                 l->scheme.c_str(), l->host.c_str(), l->port);
  }
  std::fprintf(report,
               "nimbo-emulator: identity provider CA certificate: %s (clients trust it with "
               "SSL_CERT_FILE)\n",
               certificates->caFile.c_str());
  if (Result<bool> anyUser = (*store)->HasUsers(); !anyUser) {
    return std::unexpected(anyUser.error());
  } else if (!*anyUser) {
    // Otherwise the first sign-in only says "Wrong email or password.".
    std::fputs(
        "nimbo-emulator: there are no users, so nobody can sign in: start it with --user NAME "
        "--password PW (or add one through the control API: --test-controls, then POST "
        "/_emulator/users)\n",
        report);
  }
  if (trustHint) std::fprintf(report, "nimbo-emulator: %s\n", trustHint->c_str());
  std::fflush(report);

  // `export` beside this run: only the run reads its database while it runs.
  Result<std::unique_ptr<ExportService>> exports =
      ExportService::Start(layout, [&layout, &store = **store](const std::string& target) {
        return ExportState(layout, store, target);
      });
  if (!exports) return std::unexpected(exports.error());

  if (keeper != nullptr) {
    Result<> ran = RunClientCommand(
        line, listeners, identity,
        {addresses, certificates->caFile.string(), layout.clientConfig.string()}, *keeper,
        state->temporary() ? layout.root : std::filesystem::path(), *stopSignals, exitStatus);
    // Whatever the command left deployed stops with the emulator, as at a stop signal.
    deployments->StopAll();
    listeners.Stop();
    if (Result<> exported = ExportAtExit(options, layout, **store, report); !exported) {
      exitStatus = 125;
      return exported;
    }
    return ran;
  }
  exitStatus = 0;
  stopSignals->Wait();
  // The drivers first: a prediction waiting on one ends with it, so the stop is bounded.
  deployments->StopAll();
  listeners.Stop();
  if (Result<> exported = ExportAtExit(options, layout, **store, report); !exported) {
    exitStatus = 1;
    return exported;
  }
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
  if (line->mode == Mode::kExport) {
    ::umask(077);
    if (nimbo::Result<> done = RunExport(line->options.dataDir, line->exportTarget); !done) {
      std::fprintf(stderr, "nimbo-emulator: %s\n", done.error().message.c_str());
      return 1;
    }
    return 0;
  }
  if (line->mode == Mode::kTrust) {
    // Before the emulator's own file mode mask: what goes into the system's store is for all.
    if (nimbo::Result<> done = RunTrust(line->options.dataDir, line->untrust); !done) {
      std::fprintf(stderr, "nimbo-emulator: %s\n", done.error().message.c_str());
      return 1;
    }
    return 0;
  }
  // Everything the emulator writes (the database, keys, repositories, assets, deployments, and
  // what its git and drivers write there) is its user's alone: umask 077, set below. exec's
  // keeper is forked before that, so its command runs with the user's own file mode mask.
  if (line->mode != Mode::kExec) ::umask(077);
  if (line->mode == Mode::kEnv) {
    if (nimbo::Result<> printed = PrintClientEnvironment(line->options); !printed) {
      std::fprintf(stderr, "nimbo-emulator: %s\n", printed.error().message.c_str());
      return 1;
    }
    return 0;
  }
  // Under exec, 125 tells a failure of the emulator from any status of the command.
  int exitStatus = line->mode == Mode::kExec ? 125 : 1;
  std::optional<CommandKeeper> keeper;
  if (line->mode == Mode::kExec) {
    // A command that cannot run is known before anything starts (127 or 126, as a shell has it).
    if (std::optional<UnrunnableCommand> unrunnable = CheckCommandRuns(line->command)) {
      std::fprintf(stderr, "nimbo-emulator: %s\n", unrunnable->message.c_str());
      return unrunnable->exitStatus;
    }
    // Forked now, while this process has one thread.
    nimbo::Result<CommandKeeper> forked = CommandKeeper::Fork(line->command, kCommandStopGrace);
    if (!forked) {
      std::fprintf(stderr, "nimbo-emulator: %s\n", forked.error().message.c_str());
      return exitStatus;
    }
    keeper.emplace(std::move(*forked));
    ::umask(077);
  }
  if (nimbo::Result<> ran = Run(*line, keeper ? &*keeper : nullptr, exitStatus); !ran) {
    std::fprintf(stderr, "nimbo-emulator: %s\n", ran.error().message.c_str());
  }
  return exitStatus;
}
