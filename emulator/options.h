// The emulator's command line: what to listen on, where to keep the state, whom to seed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/routes.h"
#include "util/error.h"

namespace nimbo::emulator {

struct SeedUser {
  std::string name, password, nickname;
  std::vector<std::string> tokens;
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
  /// How long a driver may take to answer on its port before its deployment is FAILED.
  std::chrono::milliseconds startLimit{std::chrono::minutes(3)};
  std::string identityHost = "127.0.0.1";
  int identityPort = -1;  // -1: 8443, or a free port when the REST API takes a free port
  std::string autoApprove;
  std::vector<SeedUser> users;
  TestControls testControls = TestControls::kOff;
};

struct CommandLine {
  bool showHelp = false;
  Options options;
};

/// The command line read; fails with the text of a usage error ("bad option --port x (see
/// --help)").
Result<CommandLine> ParseCommandLine(int argc, char** argv);

/// The options part of --help.
extern const char* const kOptionsHelp;

}  // namespace nimbo::emulator
