/*
 * Decides what an unquoted YAML text means, and serves the way back by telling when a text needs
 * quotes and how a double is spelled. ResolvePlainScalar tries the word lists first, then
 * ResolveInt, then ResolveFloat, and what none of them accepts stays text. TextNeedsQuotes asks
 * that same resolver, so a change to the reading rules carries over to quoting, and then adds a
 * wider test for other readers. The functions share nothing but constant tables, so they may be
 * called in any order.
 */
#include "model/yaml_scalar.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>

namespace nimbo {
namespace {

// Matching against these tables is exact and case-sensitive: "NULL" is null, while "nULL" stays
// text and is caught by OtherReadersMayResolve, which lowercases first.
constexpr std::array<std::string_view, 5> kNullWords = {"", "~", "null", "Null", "NULL"};
constexpr std::array<std::string_view, 11> kTrueWords = {
    "y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
constexpr std::array<std::string_view, 11> kFalseWords = {
    "n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
constexpr std::array<std::string_view, 3> kInfWords = {".inf", ".Inf", ".INF"};
constexpr std::array<std::string_view, 3> kNanWords = {".nan", ".NaN", ".NAN"};

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& words, std::string_view text) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// The range test serves bases up to 10: in base 8 it refuses the 8 of "08". The cast keeps
// std::isxdigit defined for bytes above 127, which may be negative as char.
bool IsDigitOf(char c, int base) {
  if (base == 16) return std::isxdigit(static_cast<unsigned char>(c)) != 0;
  return c >= '0' && c < '0' + base;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Integers: [-+]? then 0b binary, 0x hex, 0 octal or decimal, "_" allowed between digits.
// A number beyond 64 bits stays text, so nothing written in the file is silently changed.
std::optional<std::int64_t> ResolveInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int base = 10;
  std::string_view digits = s;
  // The prefix picks the base once the sign is gone: "-0x1F" leaves "1F" in base 16, so -31, and
  // "010" leaves "10" in base 8, so 8. A lone "0" fails the size test and stays decimal.
  if (s.starts_with("0b")) {
    base = 2;
    digits = s.substr(2);
  } else if (s.starts_with("0x")) {
    base = 16;
    digits = s.substr(2);
  } else if (s[0] == '0' && s.size() > 1) {
    base = 8;
    digits = s.substr(1);
  } else if (!IsDigit(s[0])) {
    return std::nullopt;
  }
  std::string clean;
  for (char c : digits) {
    if (c == '_') continue;
    if (!IsDigitOf(c, base)) return std::nullopt;
    clean.push_back(c);
  }
  if (clean.empty()) {
    if (base != 8) return std::nullopt;  // "0x" and "0b" alone are no numbers; "0_" is zero
    clean = "0";
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), magnitude, base);
  if (ec != std::errc() || end != clean.data() + clean.size()) return std::nullopt;
  // The magnitude is unsigned because the negative side reaches one further: 9223372036854775808
  // is refused without a minus, but with one it is the minimum, returned directly since it cannot
  // be held as a positive int64_t and then negated.
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    if (magnitude == kMaxPositive + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Floats: [-+]? digits with "_", a point and/or an exponent (at least one of the two), or the
// spellings of infinity and not-a-number.
std::optional<double> ResolveFloat(std::string_view s) {
  // The sign is still on here, so "-.nan" stays text, whereas infinity is matched below with the
  // sign taken off.
  if (OneOf(kNanWords, s)) return std::numeric_limits<double>::quiet_NaN();
  bool negative = false;
  std::string_view unsigned_part = s;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    unsigned_part.remove_prefix(1);
  }
  if (OneOf(kInfWords, unsigned_part)) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // A plus is not carried over, because std::from_chars accepts no leading plus.
  std::string clean = negative ? "-" : "";
  std::size_t i = 0;
  const std::size_t n = unsigned_part.size();
  bool digits = false, point = false, exponent = false;
  // Without this check the loop below would skip the underscore and read "_1.5" as 1.5.
  if (i < n && unsigned_part[i] == '_') return std::nullopt;
  for (; i < n && (IsDigit(unsigned_part[i]) || unsigned_part[i] == '_'); ++i) {
    if (unsigned_part[i] == '_') continue;
    clean.push_back(unsigned_part[i]);
    digits = true;
  }
  if (i < n && unsigned_part[i] == '.') {
    point = true;
    clean.push_back('.');
    for (++i; i < n && (IsDigit(unsigned_part[i]) || unsigned_part[i] == '_'); ++i) {
      if (unsigned_part[i] == '_') continue;
      clean.push_back(unsigned_part[i]);
      digits = true;
    }
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (!digits) return std::nullopt;
  if (i < n && (unsigned_part[i] == 'e' || unsigned_part[i] == 'E')) {
    exponent = true;
    clean.push_back('e');
    ++i;
    if (i < n && (unsigned_part[i] == '+' || unsigned_part[i] == '-'))
      clean.push_back(unsigned_part[i++]);
    std::size_t first = i;
    for (; i < n && IsDigit(unsigned_part[i]); ++i) clean.push_back(unsigned_part[i]);
    if (i == first) return std::nullopt;
  }
  // Demanding a point or an exponent keeps an integer that ResolveInt refused for its size from
  // coming back as a rounded double. Leftover characters, as in "1.2.3", refuse the match too.
  if (i != n || (!point && !exponent)) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(clean.data(), clean.data() + clean.size(), d);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: infinity or zero, as every reader of numbers rounds them.
    d = std::strtod(clean.c_str(), nullptr);
  } else if (ec != std::errc() || end != clean.data() + clean.size()) {
    return std::nullopt;
  }
  return d;
}

// Texts that our resolver keeps as text but that other YAML readers (YAML 1.2, timestamps,
// sexagesimal numbers, merge keys, other capitalisations) may read as something else. Quoting
// them costs nothing and keeps the service's reading of the text the same as ours.
bool OtherReadersMayResolve(std::string_view text) {
  if (text == "<<" || text == "=") return true;
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (OneOf(kNullWords, lower) || OneOf(kTrueWords, lower) || OneOf(kFalseWords, lower)) {
    return true;
  }
  std::string_view rest = lower;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) rest.remove_prefix(1);
  if (rest == ".inf" || rest == ".nan") return true;
  if (rest.empty() || !(IsDigit(rest[0]) || rest[0] == '.')) return false;
  // This tests characters and parses nothing: "2024-01-02", "12:30:45" and "0o17" pass, and so
  // does "1.2.3", at the price of needless quotes. "10 files" fails at the i.
  return std::all_of(rest.begin(), rest.end(), [](char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') ||
           std::string_view("xo_.:+- tz").find(c) != std::string_view::npos;
  });
}

}  // namespace

Value ResolvePlainScalar(std::string_view text) {
  if (OneOf(kNullWords, text)) return Value();
  if (OneOf(kTrueWords, text)) return Value(true);
  if (OneOf(kFalseWords, text)) return Value(false);
  // The two number forms do not overlap: "1e5" fails ResolveInt at the e and becomes the float
  // 100000, while "0x1e5" is taken here as hex.
  if (auto i = ResolveInt(text)) return Value(*i);
  if (auto d = ResolveFloat(text)) return Value(*d);
  return Value(std::string(text));
}

bool TextNeedsQuotes(std::string_view text) {
  return !ResolvePlainScalar(text).IsText() || OtherReadersMayResolve(text);
}

std::string FloatScalarText(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::array<char, 64> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), d);
  std::string text(buffer.data(), ec == std::errc() ? end : buffer.data());
  std::size_t e = text.find('e');
  // "5" becomes "5.0", since without the point it would read back as an integer, and "1e+20"
  // becomes "1.0e+20", the point going in before the exponent.
  if (text.find('.') == std::string::npos) {
    text.insert(e == std::string::npos ? text.size() : e, ".0");
  }
  return text;
}

}  // namespace nimbo
