// Console helpers shared by the commands.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace nimbo {

/// Whether the running command has its "debug" switch on (only login has one).
bool DebugEnabled();

/// Writes text to standard output and flushes it.
void WriteStdout(const std::string& text);

/// Prints "[a b ...]" on standard output when DebugEnabled(); the values in their plain text
/// forms (booleans as true/false).
template <class... Args>
void Debugln(const Args&... args) {
  if (!DebugEnabled()) return;
  std::ostringstream line;
  line << std::boolalpha << '[';
  const char* sep = "";
  ((line << sep << args, sep = " "), ...);
  line << "]\n";
  WriteStdout(line.str());
}

}  // namespace nimbo
