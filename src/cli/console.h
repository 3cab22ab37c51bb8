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

/// Writes text to standard output and flushes it. A write that fails is kept for
/// CheckStandardOutput, which makes it the command's error.
void WriteStdout(std::string_view text);
/// Writes text to standard error.
void WriteStderr(std::string_view text);

/// Whether everything written to standard output has reached it (a full disk, a closed file: a
/// command whose output is lost has failed): flushes it, and fails with "write standard output:
/// REASON", the reason of the first failed WriteStdout, else of the flush.
Result<> CheckStandardOutput();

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
