/*
 * Decides from the text of a Host value alone, with no DNS lookup, whether it names loopback.
 * NamesLoopback splits the value into name and port, checks the port, then tries the name as an
 * address or a localhost name. NamesLoopbackAtAnyPort first finds the port in the value and passes
 * it back in as the expected one, so both share the same name rules.
 */
#include "common/loopback_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <string>

namespace nimbo::emulator {

namespace {

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool IsLoopbackName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  constexpr std::string_view kLocalhost = "localhost";
  // The size test requires at least one character before the dot: ".localhost" has 10 and is
  // refused, "a.localhost" has 11 and its dot is found at index 1.
  if (EqualsIgnoringCase(name, kLocalhost)) return true;
  // "app.localhost": a label, a dot and "localhost" (RFC 6761 keeps the whole zone on loopback).
  return name.size() > kLocalhost.size() + 1 && name[name.size() - kLocalhost.size() - 1] == '.' &&
         EqualsIgnoringCase(name.substr(name.size() - kLocalhost.size()), kLocalhost) &&
         name.find_first_not_of(
             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") ==
             std::string_view::npos;
}

bool IsLoopbackIPv4(std::string_view text) {
  in_addr address{};
  return inet_pton(AF_INET, std::string(text).c_str(), &address) == 1 &&
         ((ntohl(address.s_addr) >> 24) == 127 || address.s_addr == htonl(INADDR_ANY));
}

bool IsLoopbackIPv6(std::string_view text) {
  in6_addr address{};
  if (inet_pton(AF_INET6, std::string(text).c_str(), &address) != 1) return false;
  return IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_UNSPECIFIED(&address);
}

}  // namespace

bool NamesLoopback(std::string_view host, int port, int defaultPort) {
  if (host.empty() || host.size() > 255) return false;
  std::string_view name = host;
  std::string_view portText;
  bool bracketed = false;
  // Brackets come first because an IPv6 address has colons of its own: "[::1]:8080" gives the name
  // "::1" and the port text "8080".
  if (host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    bracketed = true;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      portText = rest.substr(1);
      if (portText.empty()) return false;
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    portText = host.substr(colon + 1);
    if (portText.empty()) return false;
  }
  if (portText.empty()) {
    if (port != defaultPort) return false;
  } else {
    int given = -1;
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), given);
    // The end check refuses trailing characters, as in "8080x", where from_chars stops early
    // without an error.
    if (ec != std::errc() || end != portText.data() + portText.size() || given != port) {
      return false;
    }
  }
  if (bracketed) return IsLoopbackIPv6(name);
  return IsLoopbackIPv4(name) || IsLoopbackName(name);
}

bool NamesLoopbackAtAnyPort(std::string_view host) {
  const std::size_t bracket = host.rfind(']');
  const std::size_t colon = host.rfind(':');
  // A last colon before the bracket belongs to the address, as in "[::1]", so no port was given.
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    return NamesLoopback(host, 80, 80);
  }
  const std::string_view portText = host.substr(colon + 1);
  int port = -1;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size()) return false;
  return NamesLoopback(host, port, -1);
}

}  // namespace nimbo::emulator
