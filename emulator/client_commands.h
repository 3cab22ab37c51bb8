// What `nimbo-emulator exec` and `nimbo-emulator env` give a client: the settings that point
// nimbo at this emulator (ENV=local, the identity provider and its CA, a session file in the
// state directory rather than the user's own ~/.nimbo), exec's signed-in session, and exec's
// run of its command.
#pragma once

#include <sys/types.h>

#include <signal.h>

#include <string>
#include <utility>
#include <vector>

#include "identity/identity_service.h"
#include "listeners.h"
#include "options.h"
#include "util/error.h"

namespace nimbo::emulator {

struct ClientSettings {
  std::string authDomain;  // NIMBO_AUTH_DOMAIN: the identity provider as "host:port"
  std::string caFile;      // SSL_CERT_FILE: the CA its certificate is issued by
  std::string configFile;  // NIMBO_CONFIG: the session file
};

/// The variables of a client's environment, in the order env prints them: ENV=local first.
std::vector<std::pair<std::string, std::string>> ClientVariables(const ClientSettings& settings);

/// "export NAME=VALUE\n" for each variable, every value one shell word.
std::string ExportLines(const ClientSettings& settings);

/// `env`: opens the state directory of --data-dir, makes the identity provider's certificates
/// when they are missing (the CA path then stays the same for every later start with that
/// directory), and prints the export lines on standard output.
Result<> PrintClientEnvironment(const Options& options);

/// Whether exec's command can be found before anything starts: a name without "/" must be an
/// executable file on PATH. Fails with "exec: \"PROG\": executable file not found in $PATH".
Result<> CheckCommandFound(const std::vector<std::string>& command);

/// `exec` once the listeners are started: writes a signed-in session of the first --user (if
/// any) into settings.configFile, waits until every listener answers its health route, runs the
/// command with the client's settings in its environment (its standard streams ours), forwards
/// the stop signals of stopSignals (blocked in this thread) that another process sends, and gives
/// the status to exit with: the command's, or 128+N when signal N ended it. The command runs with
/// the file mode mask the emulator was started with (commandFileModeMask), not the emulator's own.
Result<int> RunClientCommand(const CommandLine& line, const Listeners& listeners,
                             IdentityService& identity, const ClientSettings& settings,
                             const sigset_t& stopSignals, mode_t commandFileModeMask);

}  // namespace nimbo::emulator
