/*
 * Converts between text such as "1h30m" and a count of nanoseconds, working on unsigned 64-bit
 * magnitudes with the sign kept apart, so that the most negative span fits too. Parsing runs left
 * to right: digits and units are cut from the front of the view and the parts add up, in whatever
 * order the units come. Printing runs right to left, since division yields the lowest digits
 * first.
 */
#include "util/duration.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

namespace nimbo {
namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
// The magnitude of the most negative span; the most positive one is one less.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;

constexpr const char* kExpected = "a number with a unit is expected, such as 90s, 10m or 1h30m";
constexpr const char* kUnits = "ns, us, ms, s, m or h";
constexpr const char* kTooLong = "longer than 2562047h";

// Compares the whole name, case included, so "m" is not taken for the start of "ms". Both code
// points for micro count because they look alike.
std::optional<std::uint64_t> UnitLength(std::string_view unit) {
  static constexpr std::array<std::pair<std::string_view, std::uint64_t>, 8> kUnitLengths = {{
      {"ns", kNanosecond},
      {"us", kMicrosecond},
      {"\u00b5s", kMicrosecond},  // micro sign
      {"\u03bcs", kMicrosecond},  // Greek small letter mu
      {"ms", kMillisecond},
      {"s", kSecond},
      {"m", kMinute},
      {"h", kHour},
  }};
  for (const auto& [name, length] : kUnitLengths) {
    if (name == unit) return length;
  }
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The leading digits of text as a number, removed from text; nothing on overflow.
std::optional<std::uint64_t> TakeInteger(std::string_view& text) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    // Tested before multiplying, so that value * 10 + 9 still fits in 64 bits. 2^63 itself passes
    // the test below, since a negative span may reach it.
    if (value > (kLimit - 1) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    if (value > kLimit) return std::nullopt;
  }
  text.remove_prefix(i);
  return value;
}

// The leading digits of a fraction as digits / scale, removed from text; digits beyond what a
// 64-bit number holds add nothing.
std::pair<std::uint64_t, double> TakeFraction(std::string_view& text) {
  std::uint64_t digits = 0;
  double scale = 1;
  bool full = false;
  std::size_t i = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    // Surplus digits are still consumed, or the caller would find them where the unit should
    // begin.
    if (full) continue;
    if (digits > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
      full = true;
      continue;
    }
    digits = digits * 10 + static_cast<std::uint64_t>(text[i] - '0');
    scale *= 10;
  }
  text.remove_prefix(i);
  return {digits, scale};
}

// v / 10^precision written as ".ddd" without trailing zeros (nothing when the fraction is 0),
// put in front of out; returns v / 10^precision.
std::uint64_t PrependFraction(std::string& out, std::uint64_t v, int precision) {
  std::string fraction;
  bool significant = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    // Digits come lowest first, so zeros are dropped until the first nonzero one: 1500 with
    // precision 3 gives ".5" and returns 1.
    significant = significant || digit != '0';
    if (significant) fraction.insert(fraction.begin(), digit);
    v /= 10;
  }
  if (significant) out.insert(0, "." + fraction);
  return v;
}

void PrependInteger(std::string& out, std::uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" passes too, while "00" enters the loop and fails for
  // want of a unit.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return Fail(kExpected);
  std::uint64_t total = 0;
  while (!text.empty()) {
    if (text.front() != '.' && !IsDigit(text.front())) return Fail(kExpected);
    const std::size_t before = text.size();
    const std::optional<std::uint64_t> whole = TakeInteger(text);
    if (!whole) return Fail(kTooLong);
    const bool hasWhole = text.size() != before;
    std::uint64_t fraction = 0;
    double scale = 1;
    bool hasFraction = false;
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      const std::size_t digitsBefore = text.size();
      std::tie(fraction, scale) = TakeFraction(text);
      hasFraction = text.size() != digitsBefore;
    }
    // Digits may be absent on one side of the point but not on both: ".5s" and "1.s" pass, ".s"
    // fails.
    if (!hasWhole && !hasFraction) return Fail(kExpected);

    // The unit runs to the next digit or point, so a space becomes part of it: "1h 30m" fails on
    // the unknown unit "h ".
    std::size_t unitEnd = 0;
    while (unitEnd < text.size() && text[unitEnd] != '.' && !IsDigit(text[unitEnd])) ++unitEnd;
    if (unitEnd == 0) return Fail(std::string("the number needs a unit: ") + kUnits);
    const std::string_view unitName = text.substr(0, unitEnd);
    text.remove_prefix(unitEnd);
    const std::optional<std::uint64_t> unit = UnitLength(unitName);
    if (!unit) {
      return Fail("unknown unit \"" + std::string(unitName) + "\"; the units are " + kUnits);
    }
    // Dividing the limit keeps the product below from overflowing: 2562048h stops here.
    if (*whole > kLimit / *unit) return Fail(kTooLong);
    std::uint64_t span = *whole * *unit;
    if (fraction > 0) {
      // For "1.5h" this is 5 * (3.6e12 / 10) = 1.8e12. The cast drops what is below a nanosecond,
      // so "0.5ns" adds 0.
      span += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                         (static_cast<double>(*unit) / scale));
      if (span > kLimit) return Fail(kTooLong);
    }
    total += span;
    if (total > kLimit) return Fail(kTooLong);
  }
  // Taking 1 off before the cast and again after the negation keeps 2^63 within the signed range.
  // A total of 0 wraps to -1 in the cast, and 1 - 1 is 0 again.
  if (negative) return std::chrono::nanoseconds(-static_cast<std::int64_t>(total - 1) - 1);
  if (total > kLimit - 1) return Fail(kTooLong);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

std::string DurationText(std::chrono::nanoseconds span) {
  const std::int64_t count = span.count();
  const bool negative = count < 0;
  // The magnitude, also of the most negative span.
  std::uint64_t v =
      negative ? ~static_cast<std::uint64_t>(count) + 1 : static_cast<std::uint64_t>(count);
  std::string out;
  if (v < kSecond) {
    // Below a second: one smaller unit with a fraction, so that the figure stays short.
    if (v == 0) return "0s";
    int precision = 0;
    if (v < kMicrosecond) {
      out = "ns";
    } else if (v < kMillisecond) {
      precision = 3;
      out = "\u00b5s";
    } else {
      precision = 6;
      out = "ms";
    }
    v = PrependFraction(out, v, precision);
    PrependInteger(out, v);
  } else {
    // For 90.5 seconds, ".5s" comes first, then 90 % 60 puts "30" in front, and the remaining 1
    // makes "1m30.5s".
    out = "s";
    v = PrependFraction(out, v, 9);
    PrependInteger(out, v % 60);
    v /= 60;
    if (v > 0) {
      out.insert(0, "m");
      PrependInteger(out, v % 60);
      v /= 60;
      if (v > 0) {
        out.insert(0, "h");
        PrependInteger(out, v);
      }
    }
  }
  if (negative) out.insert(0, "-");
  return out;
}

}  // namespace nimbo
