// Bytes written as text for URLs and headers: percent-encoding (RFC 3986 path segments and HTML
// form queries) and base64 (RFC 4648).
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nimbo {

/// The fields as an HTML form sends them (application/x-www-form-urlencoded), for a query or a
/// request body: "key=value" pairs joined by "&", keys in byte order, a space written "+", and
/// every byte but A-Z a-z 0-9 - . _ ~ written %XX (upper-case hex).
std::string EncodeFormFields(const std::map<std::string, std::string>& fields);

/// The text as one path segment of a URL (RFC 3986, section 3.3): unreserved characters
/// (A-Z a-z 0-9 - . _ ~) and the sub-delimiters ! $ & ' ( ) * + , ; = stay as they are; every
/// other byte, "/" "?" "#" "%" ":" "@" and all bytes beyond ASCII included, is written %XX. A
/// text of "." or ".." is written %2E or %2E%2E: URL handling (libcurl's among it) would remove
/// the dot segment and step into the parent path.
std::string EncodePathSegment(std::string_view text);

/// The path of a URL with every byte percent-encoded (%XX, upper-case hex) but those a path holds
/// as they are (RFC 3986, section 3.3): unreserved characters, sub-delimiters, ":", "@" and "/".
/// Unlike EncodePathSegment, it keeps the path's structure: for a path already split and checked.
std::string EncodePath(std::string_view path);

/// The percent-decoded text (RFC 3986, section 2.1; "+" stays "+"); nothing when a "%" is not
/// followed by two hexadecimal digits.
std::optional<std::string> DecodePercent(std::string_view text);

/// How "+" reads in percent-encoded text: as itself (URLs) or as a space (HTML forms).
enum class PlusSign { kItself, kSpace };

/// The percent-decoded text, "+" read as plus says; when a "%" is not followed by two
/// hexadecimal digits, the offset of that "%" in text.
std::expected<std::string, std::size_t> DecodePercentAt(std::string_view text, PlusSign plus);

/// Base64 with padding (RFC 4648, section 4), as HTTP Basic credentials use it.
std::string EncodeBase64(std::string_view bytes);

/// Base64url without padding (RFC 4648, section 5): "-" and "_" instead of "+" and "/", and no
/// "=", as random tokens, OAuth states and PKCE verifiers use it.
std::string EncodeBase64Url(std::string_view bytes);
std::string EncodeBase64Url(std::span<const unsigned char> bytes);

/// The bytes in lower-case hexadecimal, two digits a byte (digests, MACs).
std::string EncodeHex(std::span<const unsigned char> bytes);

/// The bytes of text written in base64 with padding exactly as EncodeBase64 writes them; nothing
/// when it holds another character, wrong padding or a length that is not a multiple of four.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace nimbo
