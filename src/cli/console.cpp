#include "cli/console.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "cli/globals.h"

namespace nimbo {
namespace {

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

std::string LocalTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

}  // namespace

bool DebugEnabled() { return GlobalContext != nullptr && GlobalContext->Bool("debug"); }

void WriteStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

Result<bool> ReadConfirmation(std::istream& in, std::ostream& out) {
  static const std::vector<std::string> kYes = {"y", "Y", "yes", "Yes", "YES"};
  static const std::vector<std::string> kNo = {"n", "N", "no", "No", "NO"};
  while (true) {
    auto word = ReadWord(in);
    if (!word) return std::unexpected(word.error());
    if (containsString(kYes, *word)) return true;
    if (containsString(kNo, *word)) return false;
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

int posString(const std::vector<std::string>& slice, std::string_view element) {
  for (std::size_t i = 0; i < slice.size(); ++i) {
    if (slice[i] == element) return static_cast<int>(i);
  }
  return -1;
}

bool containsString(const std::vector<std::string>& slice, std::string_view element) {
  return posString(slice, element) != -1;
}

}  // namespace nimbo
