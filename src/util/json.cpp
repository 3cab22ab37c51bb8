#include "util/json.h"

#include <algorithm>

namespace nimbo {
namespace {

// "invalid JSON at line L, column C" for the byte at offset `at`.
std::string InvalidAt(std::string_view text, std::size_t at) {
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < at && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return "invalid JSON at line " + std::to_string(line) + ", column " + std::to_string(column + 1);
}

// nlohmann's parse errors read "[json.exception.parse_error.101] parse error at line 1, column 8:
// syntax error while parsing value - invalid literal; last read: '...'; expected ...". The "last
// read" part quotes the input, so the reason is rebuilt from the pieces that do not.
std::string ParseFailure(std::string_view text, const nlohmann::json::parse_error& e) {
  // The byte offset counts from 1 and points just past the byte that ended the parse.
  const std::size_t end = std::min<std::size_t>(e.byte == 0 ? 0 : e.byte - 1, text.size());
  std::string reason = e.what();
  const std::string_view kSyntax = "syntax error while parsing ";
  std::string out = InvalidAt(text, end);
  if (const auto at = reason.find(kSyntax); at != std::string::npos) {
    std::string detail = reason.substr(at + kSyntax.size());
    // "value - invalid literal; last read: '...'": keep what is parsed and the lexer's verdict.
    if (const auto cut = detail.find("; last read"); cut != std::string::npos) detail.resize(cut);
    out += " (" + detail + ")";
  } else if (e.byte > text.size()) {
    out += " (unexpected end of input)";
  }
  return out;
}

// The offset of the first "[" or "{" that opens more than kMaxJsonDepth arrays and objects at
// once; npos when none does. Brackets inside strings do not count.
std::size_t TooDeepAt(std::string_view text) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped byte, a quote among them
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::string_view::npos;
}

}  // namespace

Result<nlohmann::json> ParseJson(std::string_view text) {
  // nlohmann's parser is iterative, but copying and writing a value recurse once per level: a
  // value nested a hundred thousand levels deep (a few hundred kilobytes of text) would overflow
  // the stack of whoever copies or writes it.
  if (const std::size_t at = TooDeepAt(text); at != std::string_view::npos) {
    return Fail(InvalidAt(text, at) + " (nested deeper than " + std::to_string(kMaxJsonDepth) +
                " levels)");
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return Fail(ParseFailure(text, e));
  } catch (const nlohmann::json::exception&) {
    return Fail("invalid JSON");
  }
}

const std::string* TextMember(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

Result<std::string> DumpJson(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return Fail("a text is not valid UTF-8");
  }
}

}  // namespace nimbo
