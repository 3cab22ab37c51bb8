#include "cli/console.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "util/os_error.h"
#include "util/timestamp.h"

namespace nimbo {
namespace {

// The errno of the first write to standard output that failed; 0 while none has. (The executable
// and the command library each keep their own: each checks what it wrote.)
std::atomic<int> firstStdoutFailure = 0;

// Horizontal white space only: a line break ends the answer. A carriage return counts as space so
// that answers typed with CRLF line ends read the same.
bool IsBlank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// One answer: a single word alone on its line.
Result<std::string> ReadWord(std::istream& in) {
  int c = in.get();
  while (c != EOF && IsBlank(c)) c = in.get();
  if (c == EOF) return Fail("unexpected end of input, expected a yes or no answer");
  if (c == '\n') return Fail("unexpected empty line, expected a yes or no answer");
  std::string word;
  while (c != EOF && c != '\n' && !IsBlank(c)) {
    word += static_cast<char>(c);
    c = in.get();
  }
  while (c != EOF && IsBlank(c)) c = in.get();
  if (c != EOF && c != '\n') {
    return Fail("expected one word on the line, found more after \"" + word + "\"");
  }
  return word;
}

}  // namespace

void WriteStdout(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0) {
    return;
  }
  int none = 0;
  firstStdoutFailure.compare_exchange_strong(none, errno != 0 ? errno : EIO);
}

void WriteStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

Result<> CheckStandardOutput() {
  const int flushed = std::fflush(stdout) == 0 ? 0 : (errno != 0 ? errno : EIO);
  if (flushed == 0 && !std::ferror(stdout)) return {};
  const int first = firstStdoutFailure.load();
  return Fail(
      PathError("write", "standard output", first != 0 ? first : (flushed != 0 ? flushed : EIO)));
}

Result<bool> ReadConfirmation(std::istream& in, std::ostream& out) {
  static constexpr std::array<std::string_view, 5> kYes = {"y", "Y", "yes", "Yes", "YES"};
  static constexpr std::array<std::string_view, 5> kNo = {"n", "N", "no", "No", "NO"};
  const auto among = [](const auto& words, const std::string& word) {
    return std::ranges::find(words, word) != words.end();
  };
  while (true) {
    auto word = ReadWord(in);
    if (!word) return std::unexpected(word.error());
    if (among(kYes, *word)) return true;
    if (among(kNo, *word)) return false;
    out << "Please type yes or no and then press enter:\n" << std::flush;
  }
}

bool AskForConfirmation(std::istream& in, std::ostream& out, std::ostream& err) {
  auto answer = ReadConfirmation(in, out);
  if (!answer) {
    out.flush();
    err << LocalTimestamp() << ' ' << answer.error().message << '\n' << std::flush;
    // Stop at once, as a fatal log line does: no static destructors race the threads a command
    // may still run (the push's interrupt watch), and what was printed is already flushed.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return *answer;
}

bool AskForConfirmation() { return AskForConfirmation(std::cin, std::cout, std::cerr); }

}  // namespace nimbo
