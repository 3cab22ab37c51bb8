/*
 * Reduces redirect URIs to normalized parts and compares two of them by those parts. Parsing runs
 * left to right, peeling off scheme, authority, port, path and query, and gives up at the first
 * part that fails. Scheme and host are folded to lower case, while path and query stay byte for
 * byte with percent escapes undecoded, so "/cb" and "/%63b" differ.
 */
#include "identity/redirect_uri.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace nimbo::emulator {

namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

bool NameOrIPv4(std::string_view host) {
  return !host.empty() && std::ranges::all_of(host, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
  });
}

bool BracketedIPv6(std::string_view host) {
  return host.size() > 2 && host.front() == '[' && host.back() == ']' &&
         std::ranges::all_of(host.substr(1, host.size() - 2), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
         });
}

}  // namespace

std::optional<RedirectURIParts> ParseRedirectURI(std::string_view uri) {
  // Covers the whole string before any splitting, so the later steps see printable ASCII only.
  if (std::ranges::any_of(uri, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= ' ' || byte >= 127 || c == '\\' || c == '#';
      })) {
    return std::nullopt;
  }
  RedirectURIParts parts;
  const std::size_t schemeEnd = uri.find("://");
  if (schemeEnd == std::string_view::npos) return std::nullopt;
  parts.scheme = Lower(uri.substr(0, schemeEnd));
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  std::string_view rest = uri.substr(schemeEnd + 3);
  const std::size_t authorityEnd = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authorityEnd);
  rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host = authority;
  std::string_view portText;
  // The last colon starts a port only when it follows the bracket: in "[::1]:8080" it does, in
  // "[::1]" it belongs to the address.
  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    portText = authority.substr(colon + 1);
    // Refusing "host:" here lets an empty portText below mean that no port was given.
    if (portText.empty()) return std::nullopt;
  }
  if (!NameOrIPv4(host) && !BracketedIPv6(host)) return std::nullopt;
  parts.host = Lower(host);
  if (portText.empty()) {
    parts.port = parts.scheme == "https" ? 443 : 80;
  } else {
    // from_chars stops at the first non-digit, so end must reach the end of the text: "80x" is
    // refused. It accepts a minus sign, and the range check turns "-1" away.
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), parts.port);
    if (ec != std::errc() || end != portText.data() + portText.size() || parts.port < 1 ||
        parts.port > 65535) {
      return std::nullopt;
    }
  }
  const std::size_t queryStart = rest.find('?');
  const std::string_view path = rest.substr(0, queryStart);
  parts.path = path.empty() ? std::string(1, '/') : std::string(path);
  if (queryStart != std::string_view::npos) parts.query = std::string(rest.substr(queryStart + 1));
  return parts;
}

bool SameRedirectURI(std::string_view registered, std::string_view requested) {
  const std::optional<RedirectURIParts> a = ParseRedirectURI(registered);
  const std::optional<RedirectURIParts> b = ParseRedirectURI(requested);
  return a && b && *a == *b;
}

}  // namespace nimbo::emulator
