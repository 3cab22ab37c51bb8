/*
 * Lays out route tables as help text, registers handlers on an httplib server by method, and
 * screens control requests before their handlers run. In both Refuse functions true means that the
 * response is already filled and the caller must stop. RegisterControlRoutes calls
 * RefuseRemoteControl first, then RefuseControlFromWebPages, and only then ControlArguments.
 * Nothing here keeps state between calls.
 */
#include "common/routes.h"

#include <algorithm>
#include <cctype>

#include "common/answers.h"
#include "common/front_peers.h"
#include "common/json_fields.h"
#include "common/loopback_host.h"

namespace nimbo::emulator {

namespace {

constexpr std::size_t kHelpWidth = 100;
constexpr std::size_t kMethodWidth = 7;  // "DELETE" and a space

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
           // std::tolower is undefined for negative values, which a plain char above 127 may be;
           // hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether a Content-Type names application/json (parameters such as a charset aside).
bool IsJsonMediaType(std::string_view contentType) {
  // "application/json; charset=utf-8" is cut to "application/json"; without a semicolon find gives
  // npos and the whole text stays.
  std::string_view type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  return EqualsIgnoringCase(type, "application/json");
}

}  // namespace

std::string_view MethodName(Method method) {
  switch (method) {
    case Method::kGet:
      return "GET";
    case Method::kPut:
      return "PUT";
    case Method::kPost:
      return "POST";
    case Method::kDelete:
      return "DELETE";
  }
  // Reached only by a value that is none of the enumerators.
  return "";
}

std::string FormatRoutesHelp(const std::vector<RouteHelp>& routes) {
  std::size_t pathWidth = 0;
  for (const RouteHelp& route : routes) pathWidth = std::max(pathWidth, route.path.size());
  // A path too long for the column has its help start on the next line.
  pathWidth = std::min<std::size_t>(pathWidth, 40);
  // Two spaces of indent, the method column, the path column and a gap of two: with the widest
  // path column of 40, help starts after 51 characters.
  const std::size_t helpColumn = 2 + kMethodWidth + pathWidth + 2;
  std::string out;
  for (const RouteHelp& route : routes) {
    std::string line = "  " + std::string(route.method);
    line.resize(2 + kMethodWidth, ' ');
    line += route.path;
    // True only for a path longer than the capped column: one of 41 characters makes 9 + 41 + 2 =
    // 52, more than 51. The path is then written out alone and the help begins on a fresh,
    // indented line.
    if (line.size() + 2 > helpColumn) {
      out += line + "\n";
      line.clear();
    }
    line.resize(helpColumn, ' ');
    // The help's words, wrapped; a word longer than a line stands alone on its line.
    bool lineHasWords = false;
    std::string_view rest = route.help;
    while (!rest.empty()) {
      const std::size_t space = rest.find(' ');
      const std::string_view word = rest.substr(0, space);
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      // Two spaces in a row yield an empty word; skipping it reduces them to one.
      if (word.empty()) continue;
      // The 1 is the space before the word: a line of 95 characters still takes a word of 4 but
      // not one of 5. The test for lineHasWords keeps an overlong word from leaving an empty line
      // before it.
      if (lineHasWords && line.size() + 1 + word.size() > kHelpWidth) {
        out += line + "\n";
        line.assign(helpColumn, ' ');
        lineHasWords = false;
      }
      if (lineHasWords) line += ' ';
      line += word;
      lineHasWords = true;
    }
    out += line + "\n";
  }
  return out;
}

void Register(httplib::Server& server, Method method, const std::string& pattern,
              httplib::Server::Handler handler) {
  switch (method) {
    case Method::kGet:
      server.Get(pattern, std::move(handler));
      break;
    case Method::kPut:
      server.Put(pattern, std::move(handler));
      break;
    case Method::kPost:
      server.Post(pattern, std::move(handler));
      break;
    case Method::kDelete:
      server.Delete(pattern, std::move(handler));
      break;
  }
}

void Register(httplib::Server& server, Method method, const std::string& pattern,
              httplib::Server::HandlerWithContentReader handler) {
  switch (method) {
    // Nothing is registered in this case, so a GET route has to use the overload that takes a
    // plain Handler.
    case Method::kGet:  // a GET carries no body to read
      break;
    case Method::kPut:
      server.Put(pattern, std::move(handler));
      break;
    case Method::kPost:
      server.Post(pattern, std::move(handler));
      break;
    case Method::kDelete:
      server.Delete(pattern, std::move(handler));
      break;
  }
}

Result<nlohmann::json> ControlArguments(const httplib::Request& req) {
  if (req.method == "POST") {
    // An empty body is not valid JSON, so it is answered here, before the parser would reject it.
    if (req.body.empty()) return nlohmann::json::object();
    return ParseJsonObject(req.body);
  }
  nlohmann::json query = nlohmann::json::object();
  // A repeated parameter counts with its first value, as httplib's get_param_value has it.
  for (const auto& [name, value] : req.params) query.emplace(name, value);
  return query;
}

bool RefuseControlFromWebPages(const httplib::Request& req, httplib::Response& res) {
  const std::string host = req.get_header_value("Host");
  // This check has to come before the one on Origin, which builds the expected origin from Host.
  // With DNS rebinding both headers carry the page's own name and would agree with each other.
  if (!NamesLoopbackAtAnyPort(host)) {
    AnswerText(res, kForeignHostStatus, std::string(kForeignHostText));
    return true;
  }
  // Clients that are not browsers usually send no Origin, and pass. An Origin of "null", as a
  // sandboxed page sends, matches no origin built here and is refused.
  if (req.has_header("Origin")) {
    const std::string own = std::string(req.ssl != nullptr ? "https://" : "http://") + host;
    if (!EqualsIgnoringCase(req.get_header_value("Origin"), own)) {
      AnswerText(res, 403,
                 "the control API answers requests from its own origin only (" + own +
                     "), not from the web page of another");
      return true;
    }
  }
  // A POST with no Content-Type is refused too, even when its body is empty. DELETE needs no such
  // test, since browsers always ask with a preflight before sending it to another origin.
  if (req.method == "POST" && !IsJsonMediaType(req.get_header_value("Content-Type"))) {
    AnswerText(res, 415, "the control API takes application/json bodies only");
    return true;
  }
  return false;
}

bool RefuseRemoteControl(const httplib::Request& req, httplib::Response& res) {
  // Behind a front the socket's peer is the front itself, so the address is taken from
  // ClientAddress, not from the connection.
  if (IsLoopbackAddress(ClientAddress(req))) return false;
  AnswerText(res, 403, "the control API answers loopback peers only");
  return true;
}

}  // namespace nimbo::emulator
