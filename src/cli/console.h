// Console helpers shared by the commands.
#pragma once

#include <istream>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/text.h"

namespace nimbo {

/// Writes text to standard output and flushes it.
void WriteStdout(const std::string& text);
/// Writes text to standard error.
void WriteStderr(const std::string& text);

/// The running command's "debug" switch (only login has one), handed to the code that reports
/// its steps.
class DebugLog {
 public:
  DebugLog() = default;
  explicit DebugLog(bool enabled) : enabled_(enabled) {}
  bool enabled() const { return enabled_; }

  /// Prints "[a b ...]" on standard output, the values in their plain text forms, when enabled;
  /// nothing otherwise.
  template <class... Args>
  void Print(const Args&... args) const {
    if (!enabled_) return;
    std::ostringstream line;
    line << '[';
    [[maybe_unused]] const char* sep = "";
    ((line << sep, AppendPlainText(line, args), sep = " "), ...);
    line << "]\n";
    WriteStdout(line.str());
  }

 private:
  bool enabled_ = false;
};

/// Reads one yes/no answer from `in`: a line holding exactly one word, with only spaces around it.
/// Another word repeats the request on `out` ("Please type yes or no and then press enter:") and
/// reads again. Fails, with the reason, when a line is empty, holds more than one word, or the
/// input ends before a word.
Result<bool> ReadConfirmation(std::istream& in, std::ostream& out);

/// The yes/no question's answer from `in`; when it cannot be read, writes one line to `err`
/// ("YYYY/MM/DD HH:MM:SS " and the reason, in local time) and ends the process with status 1.
/// The caller prints the question.
bool AskForConfirmation(std::istream& in, std::ostream& out, std::ostream& err);
/// The same on standard input, output and error.
bool AskForConfirmation();

}  // namespace nimbo
