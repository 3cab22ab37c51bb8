// The command line is outside input: any bytes may reach the option parser and the quoting of the
// not-found message. The parser must neither crash nor lose words, and the quoted form must be
// printable ASCII or valid UTF-8 between double quotes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/command_table.h"
#include "cli/parser.h"
#include "util/quote.h"

namespace {

bool IsValidUTF8WithoutControls(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    std::size_t width = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (c >= 0x80 && (c < 0xC2 || c > 0xF4)) return false;
    if (i + width > text.size()) return false;
    for (std::size_t k = 1; k < width; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += width;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  const std::string quoted = nimbo::Quote(input);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') std::abort();
  if (!IsValidUTF8WithoutControls(quoted)) std::abort();

  // Words separated by NUL bytes, as argv would hand them over.
  std::vector<std::string> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '\0') {
      words.push_back(input.substr(start, i - start));
      start = i + 1;
    }
  }
  for (const bool interleaved : {true, false}) {
    auto parsed = nimbo::ParseOptions(nimbo::CommandPush().options, words, interleaved);
    if (parsed && parsed->args.size() > words.size()) std::abort();
  }
  return 0;
}
