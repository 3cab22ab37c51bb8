/*
 * Turns bytes into text that URLs and headers can carry, and back. The percent-encoders differ in
 * which bytes they leave as they are, and the two base64 forms share one loop that takes the
 * alphabet and the padding as arguments. The functions keep no state and share just constant
 * tables. Encoders accept any bytes; decoders refuse malformed text as a whole and return no
 * partial result.
 */
#include "util/encoding.h"

#include <array>
#include <cstdint>

namespace nimbo {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Explicit ASCII ranges, so the locale has no say and bytes from 0x80 up do not count as
// unreserved.
bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Sub-delimiters (RFC 3986, section 2.2): data inside a path segment.
constexpr std::string_view kSubDelimiters = "!$&'()*+,;=";

bool IsSubDelimiter(unsigned char c) {
  return kSubDelimiters.find(static_cast<char>(c)) != std::string_view::npos;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendPercentEncoded(std::string& out, unsigned char c) {
  out += '%';
  out += kHexDigits[c >> 4];
  out += kHexDigits[c & 15];
}

// A "+" in the text becomes %2B, which keeps it apart from a space: "a b+c" gives "a+b%2Bc".
void AppendFormEncoded(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendPercentEncoded(out, c);
    }
  }
}

// Packs three bytes into 24 bits and reads them as four 6-bit digits. A short last group is filled
// with zero bits and writes one digit more than it has bytes: "M" (0x4D) gives 19 and 16, so
// "TQ==" with padding and "TQ" without.
std::string EncodeBase64With(std::string_view alphabet, std::string_view bytes, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left > 1)
      group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (left > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    if (left > 1) {
      out += alphabet[(group >> 6) & 63];
    } else if (pad) {
      out += '=';
    }
    if (left > 2) {
      out += alphabet[group & 63];
    } else if (pad) {
      out += '=';
    }
  }
  return out;
}

// The value of each byte in the base64 alphabet, -1 for bytes outside it.
constexpr std::array<int, 256> Base64Values() {
  std::array<int, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < kBase64Alphabet.size(); ++i) {
    values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int>(i);
  }
  return values;
}

}  // namespace

std::string EncodeFormFields(const std::map<std::string, std::string>& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    // Even an empty key and value leave "=" behind, so only the first field finds out empty.
    if (!out.empty()) out += '&';
    AppendFormEncoded(out, key);
    out += '=';
    AppendFormEncoded(out, value);
  }
  return out;
}

std::string EncodePathSegment(std::string_view text) {
  // Concerns the whole text only: "..a" and "a.b" keep their dots.
  const bool dotSegment = text == "." || text == "..";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((IsUnreserved(c) && !dotSegment) || IsSubDelimiter(c)) {
      out += static_cast<char>(c);
    } else {
      AppendPercentEncoded(out, c);
    }
  }
  return out;
}

// A "%" is encoded as well, so the path must come decoded: "%2F" would turn into "%252F".
std::string EncodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (IsUnreserved(c) || IsSubDelimiter(c) || c == ':' || c == '@' || c == '/') {
      out += static_cast<char>(c);
    } else {
      AppendPercentEncoded(out, c);
    }
  }
  return out;
}

std::optional<std::string> DecodePercent(std::string_view text) {
  std::expected<std::string, std::size_t> decoded = DecodePercentAt(text, PlusSign::kItself);
  if (!decoded) return std::nullopt;
  return *std::move(decoded);
}

std::expected<std::string, std::size_t> DecodePercentAt(std::string_view text, PlusSign plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a literal "+" is affected: "%2B" still gives "+", since decoded bytes are not looked at
    // again.
    if (text[i] == '+' && plus == PlusSign::kSpace) {
      out += ' ';
      continue;
    }
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Digits past the end count as invalid, so a final "%4" fails with the offset of its "%".
    // "%41" gives 4 * 16 + 1 = 65, "A".
    const int high = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (high < 0 || low < 0) return std::unexpected(i);
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string EncodeBase64(std::string_view bytes) {
  return EncodeBase64With(kBase64Alphabet, bytes, /*pad=*/true);
}

std::string EncodeBase64Url(std::string_view bytes) {
  return EncodeBase64With(kBase64UrlAlphabet, bytes, /*pad=*/false);
}

std::string EncodeBase64Url(std::span<const unsigned char> bytes) {
  return EncodeBase64Url(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string EncodeHex(std::span<const unsigned char> bytes) {
  static constexpr char kLowerHexDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char byte : bytes) {
    out += kLowerHexDigits[byte >> 4];
    out += kLowerHexDigits[byte & 15];
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  static constexpr std::array<int, 256> kValues = Base64Values();
  // Empty text passes and decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two "=" count as padding, so "====" fails in the loop, where the other two are looked
  // up as digits.
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t group = 0;
  const std::size_t digits = text.size() - padding;
  for (std::size_t i = 0; i < digits; ++i) {
    const int value = kValues[static_cast<unsigned char>(text[i])];
    if (value < 0) return std::nullopt;  // "=" inside the text included
    group = (group << 6) | static_cast<std::uint32_t>(value);
    if (i % 4 == 3) {
      out += static_cast<char>((group >> 16) & 0xFF);
      out += static_cast<char>((group >> 8) & 0xFF);
      out += static_cast<char>(group & 0xFF);
      group = 0;
    }
  }
  // The last group: 2 digits carry one byte, 3 digits two; the bits left over must be zero, so
  // that every byte string has exactly one encoding.
  if (padding == 2) {
    // Two digits hold 12 bits, 8 of them data. "TQ==" gives 19 * 64 + 16 = 1232, whose low four
    // bits are 0, and 1232 >> 4 = 77, "M"; "TR==" gives 1233 and is refused.
    if ((group & 0xF) != 0) return std::nullopt;
    out += static_cast<char>((group >> 4) & 0xFF);
  } else if (padding == 1) {
    // Three digits hold 18 bits, 16 of them data: "TWE=" gives 79236, whose two bytes are 77 and
    // 97, "Ma".
    if ((group & 0x3) != 0) return std::nullopt;
    out += static_cast<char>((group >> 10) & 0xFF);
    out += static_cast<char>((group >> 2) & 0xFF);
  }
  return out;
}

}  // namespace nimbo
