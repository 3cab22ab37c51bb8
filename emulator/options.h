// The emulator's command line: what to listen on, where to keep the state, whom to seed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/model_logs.h"
#include "common/routes.h"
#include "common/store.h"
#include "rest/prediction_front.h"
#include "util/error.h"

namespace nimbo::emulator {

struct SeedUser {
  std::string name, password, nickname;
  std::vector<std::string> tokens;
  /// Models the user has from the start (INACTIVE until pushed), as the website's /new makes
  /// them: a CI job pushes without a browser.
  std::vector<ModelKey> models = {};
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string dataDir;  // "": a temporary directory, removed at exit
  // Deployments run the pushed model with its reference driver, unless fakeDeployments: then a
  // deploy or teardown only moves the status, after `delay`.
  bool fakeDeployments = false;
  std::chrono::milliseconds delay{2000};
  bool delayGiven = false;  // --delay-ms, which only fake deployments take
  /// Deployments run without a sandbox (as the emulator's own processes) instead of in one.
  bool noSandbox = false;
  /// How long a driver may take to answer on its socket before its deployment is FAILED.
  std::chrono::milliseconds startLimit{std::chrono::minutes(3)};
  /// The prediction route's time limit and its cap on predictions in flight per model.
  PredictionLimits predictions;
  /// The most each model's log keeps on disk; past it the oldest lines go.
  std::uint64_t logLimit = kDefaultLogLimit;
  std::string identityHost = "127.0.0.1";
  int identityPort = -1;  // -1: 8443, or a free port when the REST API takes a free port
  std::string autoApprove;
  std::vector<SeedUser> users;
  TestControls testControls = TestControls::kOff;
  std::string websiteHost = "127.0.0.1";
  int websitePort = -1;  // -1: 3000, or a free port when the REST API takes a free port
  /// --ports auto: every listener on a free port (port, identityPort and websitePort 0).
  bool autoPorts = false;
  /// --import: an export to start from, into a fresh state ("": none).
  std::string importFrom;
  /// --export-on-exit: where the run writes an export of its state as it ends ("": nowhere).
  std::string exportOnExit;
};

/// What the emulator is run for.
enum class Mode {
  kServe,   // until a stop signal
  kExec,    // `exec [options] -- COMMAND...`: while COMMAND runs, with a client's settings
  kEnv,     // `env [options]`: print a client's settings as export lines, start nothing
  kTrust,   // `trust --data-dir DIR [--untrust]`: browsers trust DIR's CA (or no longer)
  kExport,  // `export --data-dir DIR TARGET`: a stopped emulator's state written into TARGET
};

struct CommandLine {
  bool showHelp = false;
  Mode mode = Mode::kServe;
  Options options;
  std::vector<std::string> command;  // exec's COMMAND and its arguments
  bool untrust = false;              // trust's --untrust
  std::string exportTarget;          // export's TARGET
};

/// The command line read; fails with the text of a usage error ("bad option --port x (see
/// --help)").
Result<CommandLine> ParseCommandLine(int argc, char** argv);

/// The options part of --help.
extern const char* const kOptionsHelp;

}  // namespace nimbo::emulator
