/*
 * Turns arbitrary bytes into text fit to show or paste. AppendRunes walks the input with
 * DecodeRune, writes invalid bytes as escapes itself and leaves each valid rune to a lambda from
 * Quote or Visible, which decides whether to keep or escape it. Quote goes by printability,
 * Visible by control characters alone. ShellWord works on plain bytes and shares none of this.
 */
#include "util/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace nimbo {
namespace {

struct RuneRange {
  char32_t first;
  char32_t last;
};

// IsPrintableRune searches these by bisection, so they must stay in ascending order without
// overlaps; both ends are inclusive.
constexpr RuneRange kPrintableRanges[] = {
#include "util/unicode_print.inc"
};

constexpr char kHexDigits[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first, and drops any bits above them: 0x1B with 2 digits
// shifts by 4, then 0, giving "1b".
void AppendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHexDigits[(value >> shift) & 0xF];
}

// Decodes one UTF-8 sequence at the start of `text`. A malformed, overlong, truncated or surrogate
// sequence, or one beyond U+10FFFF, yields width 0 so that the caller escapes its first byte alone.
struct Decoded {
  char32_t rune;
  std::size_t width;
};

// The text must not be empty, since the lead byte is read before any size check.
Decoded DecodeRune(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t width;
  char32_t rune;
  char32_t minimum;
  // C0 and C1 could start only overlong forms of ASCII, 80 to BF only continue a sequence, and F5
  // upward would pass U+10FFFF, so all of these fall through to width 0.
  if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2, rune = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3, rune = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4, rune = lead & 0x07, minimum = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() < width) return {0, 0};
  for (std::size_t i = 1; i < width; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 0};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  // The minimum exposes overlong forms: E0 80 AF decodes to 0x2F, below the 0x800 that three bytes
  // must reach.
  if (rune < minimum || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return {0, 0};
  return {rune, width};
}

// Appends text to out rune by rune: a byte that starts no valid UTF-8 sequence as "\xHH", each
// rune through appendRune, which is given the rune and the bytes that encode it.
template <typename AppendRune>
void AppendRunes(std::string_view text, std::string& out, AppendRune appendRune) {
  // Every pass removes at least one byte, so the loop ends. After a bad byte decoding resumes at
  // the very next one: E2 82 41 becomes "\xe2\x82A", keeping the valid letter.
  while (!text.empty()) {
    const Decoded d = DecodeRune(text);
    if (d.width == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[0]), 2);
      text.remove_prefix(1);
      continue;
    }
    appendRune(d.rune, text.substr(0, d.width));
    text.remove_prefix(d.width);
  }
}

}  // namespace

bool IsPrintableRune(char32_t rune) {
  if (rune < 0x100) {
    // Latin-1: the no-break space (a space other than U+0020) and the soft hyphen (a format
    // character) are not printable.
    return (rune >= 0x20 && rune < 0x7F) || (rune >= 0xA1 && rune != 0xAD);
  }
  // This finds the first range starting beyond the rune, so only the range before it can contain
  // the rune; at the beginning there is none.
  auto it = std::upper_bound(std::begin(kPrintableRanges), std::end(kPrintableRanges), rune,
                             [](char32_t r, const RuneRange& range) { return r < range.first; });
  return it != std::begin(kPrintableRanges) && rune <= std::prev(it)->last;
}

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  AppendRunes(text, out, [&out](char32_t r, std::string_view bytes) {
    // Tested before printability, because both characters are printable and would otherwise be
    // copied bare.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintableRune(r)) {
      out.append(bytes);
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
  });
  out += '"';
  return out;
}

namespace {

std::string Visible(std::string_view text, bool keepLineBreaksAndTabs) {
  std::string out;
  out.reserve(text.size());
  AppendRunes(text, out, [&out, keepLineBreaksAndTabs](char32_t r, std::string_view bytes) {
    const bool kept = keepLineBreaksAndTabs && (r == '\n' || r == '\t');
    if ((r < 0x20 && !kept) || r == 0x7F) {
      out += "\\x";
      AppendHex(out, r, 2);
    } else if (r >= 0x80 && r <= 0x9F) {
      out += "\\u";
      AppendHex(out, r, 4);
    } else {
      out.append(bytes);
    }
  });
  return out;
}

}  // namespace

std::string VisibleText(std::string_view text) { return Visible(text, true); }

std::string VisibleOnOneLine(std::string_view text) { return Visible(text, false); }

std::string VisibleExcerpt(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return VisibleText(text);
  // Whole characters only: a cut inside one would show its first bytes as escapes.
  std::size_t kept = 0;
  while (kept < limit) {
    // An invalid byte has width 0 but counts as one, which keeps the loop moving. With limit 4,
    // "abc" plus a three-byte character stops at 3 and reports 3 more bytes. The limit counts
    // input bytes, so escapes can make the result longer.
    const std::size_t width = std::max<std::size_t>(DecodeRune(text.substr(kept)).width, 1);
    if (kept + width > limit) break;
    kept += width;
  }
  const std::size_t left = text.size() - kept;
  return VisibleText(text.substr(0, kept)) + "... (" + std::to_string(left) +
         (left == 1 ? " more byte)" : " more bytes)");
}

std::string ShellWord(std::string_view text) {
  // An empty text must be quoted as '', or the shell would see no word at all.
  const bool plain = !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-./:=@%+,").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(text);
  std::string word = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      word += "'\\''";
    } else {
      word += c;
    }
  }
  return word + "'";
}

}  // namespace nimbo
