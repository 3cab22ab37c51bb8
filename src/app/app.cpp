#include "app/app.h"

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/command_table.h"
#include "cli/parser.h"

namespace nimbo {
namespace {

std::string ProgramFileName(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr || argv[0][0] == '\0') return "nimbo";
  std::string path = argv[0];
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An interrupt ends any command with exit status 1, the status of every failed command, instead
// of the shell's 130; so do SIGTERM and SIGHUP (instead of 143 and 129), which scripts and CI
// runners send to stop a command. Parts that must tidy up first (the password prompt, the code
// push) install their own handling for as long as they need it.
extern "C" void ExitOnInterrupt(int) { std::_Exit(1); }

void ExitOnStopSignals() {
  struct sigaction interrupt {};
  interrupt.sa_handler = ExitOnInterrupt;
  sigemptyset(&interrupt.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction previous {};
    // A signal the caller had ignored (SIGHUP under nohup) stays ignored.
    if (sigaction(sig, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    sigaction(sig, &interrupt, nullptr);
  }
}

}  // namespace

int RunApp(int argc, char** argv) {
  ExitOnStopSignals();
  const App app = MakeApp(ProgramFileName(argc, argv));
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  const RunOutcome outcome = RunCommandLine(app, words, std::cout);
  if (!outcome.result) {
    std::cout << outcome.result.error().message << '\n' << std::flush;
    return 1;
  }
  return outcome.commandNotFound ? 1 : 0;
}

}  // namespace nimbo
