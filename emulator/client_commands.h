// What `nimbo-emulator exec` and `nimbo-emulator env` give a client: the settings that point
// nimbo at this emulator (ENV=local, the addresses of its listeners, the identity provider's CA, a
// session file in the state directory rather than the user's own ~/.nimbo), exec's signed-in
// session, and exec's run of its command through its keeper (command_keeper.h).
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "command_keeper.h"
#include "identity/identity_service.h"
#include "listeners.h"
#include "options.h"
#include "run_addresses.h"
#include "util/error.h"
#include "util/stop_signals.h"

namespace nimbo::emulator {

struct ClientSettings {
  RunAddresses addresses;  // NIMBO_SERVICE_URL, NIMBO_WEBSITE_URL, NIMBO_AUTH_DOMAIN
  std::string caFile;      // SSL_CERT_FILE: the CA its certificate is issued by
  std::string configFile;  // NIMBO_CONFIG: the session file
};

/// The variables of a client's environment, in the order env prints them: ENV=local first.
std::vector<std::pair<std::string, std::string>> ClientVariables(const ClientSettings& settings);

/// "export NAME=VALUE\n" for each variable, every value one shell word.
std::string ExportLines(const ClientSettings& settings);

/// `env`: opens the state directory of --data-dir, makes the identity provider's certificates
/// when they are missing (the CA path then stays the same for every later start with that
/// directory), and prints the export lines on standard output: the addresses of the emulator
/// that runs on the directory, else those of the options (with --ports auto, it waits for an
/// emulator to start on it and fails when none does).
Result<> PrintClientEnvironment(const Options& options);

/// `exec` once the listeners are started: writes a signed-in session of the first --user (if
/// any) into settings.configFile, waits until every listener answers its health route, has the
/// keeper run the command with the client's settings in its environment (its standard streams
/// ours; temporaryState: the state directory the keeper removes should exec die, empty for a
/// --data-dir), passes on the stop signals read from stopSignals that another process sends (the
/// terminal's reach the command directly), and waits until the command has ended with everything it
/// started. exitStatus: the command's status, or 128+N when signal N ended it; when the command
/// cannot start, the status that says so (127, 126), and the error tells why.
Result<> RunClientCommand(const CommandLine& line, const Listeners& listeners,
                          IdentityService& identity, const ClientSettings& settings,
                          CommandKeeper& keeper, const std::filesystem::path& temporaryState,
                          const StopSignalReader& stopSignals, int& exitStatus);

}  // namespace nimbo::emulator
