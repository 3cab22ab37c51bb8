#include "app/app.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_table.h"
#include "cli/console.h"
#include "cli/parser.h"
#include "util/quote.h"
#include "util/stop_signals.h"

namespace nimbo {
namespace {

std::string ProgramFileName(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr || argv[0][0] == '\0') return "nimbo";
  std::string path = argv[0];
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The one place that prints a command's error. Errors carry what the service, the identity
// provider, git or a file name said, so control characters are shown escaped: a body must not
// retitle the window or clear the screen. It goes to standard output with the rest of the
// command's output, or to standard error when standard output cannot be written.
void PrintError(const std::string& message) {
  const std::string line = VisibleText(message) + "\n";
  if (!std::ferror(stdout) && std::fwrite(line.data(), 1, line.size(), stdout) == line.size() &&
      std::fflush(stdout) == 0) {
    return;
  }
  WriteStderr(line);
}

}  // namespace

int RunApp(int argc, char** argv) {
  // An interrupt ends any command with exit status 1, the status of every failed command, instead
  // of the shell's 130; so do SIGTERM and SIGHUP (instead of 143 and 129), which scripts and CI
  // runners send to stop a command. Parts that must tidy up first (the password prompt, the code
  // push, serve) take them over for as long as they need to.
  EndProcessOnStopSignals();
  const App app = MakeApp(ProgramFileName(argc, argv));
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  // What the parser prints (help, usage notices) runs instead of an action, never beside one; it
  // is written through WriteStdout so that a failed write is seen.
  std::ostringstream parserOutput;
  const RunOutcome outcome = RunCommandLine(app, words, parserOutput);
  WriteStdout(parserOutput.view());
  Result<> result = outcome.result;
  // The command library checks what its actions wrote; this checks the rest.
  if (result) result = CheckStandardOutput();
  if (!result) {
    PrintError(result.error().message);
    return 1;
  }
  return outcome.commandNotFound ? 1 : 0;
}

}  // namespace nimbo
