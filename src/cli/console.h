// Console helpers shared by the commands.
#pragma once

#include <istream>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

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
  [[maybe_unused]] const char* sep = "";
  ((line << sep << args, sep = " "), ...);
  line << "]\n";
  WriteStdout(line.str());
}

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

/// The position of the first entry of `slice` equal to `element` (exact, case-sensitive), or -1.
int posString(const std::vector<std::string>& slice, std::string_view element);
/// Whether `slice` holds `element`.
bool containsString(const std::vector<std::string>& slice, std::string_view element);

}  // namespace nimbo
