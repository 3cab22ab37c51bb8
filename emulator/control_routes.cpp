/*
 * Turns the control routes into --help text and control requests into the JSON object their
 * handlers take. MountControlRoutes runs ControlArguments before each handler, and
 * ControlRoutesHelp passes its table rows, named by MethodName, to FormatControlRoutesHelp.
 * Nothing here keeps state between calls.
 */
#include "control_routes.h"

#include <algorithm>

#include "json_fields.h"

namespace nimbo::emulator {

namespace {

constexpr std::size_t kHelpWidth = 100;
constexpr std::size_t kMethodWidth = 7;  // "DELETE" and a space

}  // namespace

std::string_view MethodName(ControlMethod method) {
  switch (method) {
    case ControlMethod::kGet:
      return "GET";
    case ControlMethod::kPost:
      return "POST";
    case ControlMethod::kDelete:
      return "DELETE";
  }
  return "";
}

std::string FormatControlRoutesHelp(const std::vector<ControlRouteHelp>& routes) {
  std::size_t pathWidth = 0;
  for (const ControlRouteHelp& route : routes) pathWidth = std::max(pathWidth, route.path.size());
  // Paths up to 19 characters long put the help at 2 + 7 + 19 + 2 = 30 characters in, which leaves
  // 70 for its words.
  const std::size_t helpColumn = 2 + kMethodWidth + pathWidth + 2;
  std::string out;
  for (const ControlRouteHelp& route : routes) {
    std::string line = "  " + std::string(route.method);
    line.resize(2 + kMethodWidth, ' ');
    line += route.path;
    line.resize(helpColumn, ' ');
    // The help's words, wrapped; a word longer than a line stands alone on its line.
    bool lineHasWords = false;
    std::string_view rest = route.help;
    while (!rest.empty()) {
      const std::size_t space = rest.find(' ');
      const std::string_view word = rest.substr(0, space);
      rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
      if (word.empty()) continue;
      // The 1 is the space before the word, so a line of exactly 100 characters still fits.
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

Result<nlohmann::json> ControlArguments(const httplib::Request& req) {
  if (req.method == "POST") {
    if (req.body.empty()) return nlohmann::json::object();
    return ParseJsonObject(req.body);
  }
  // Values stay text: a query of n=5 gives the member "5", not a number.
  nlohmann::json query = nlohmann::json::object();
  // A repeated parameter counts with its first value, as httplib's get_param_value has it.
  for (const auto& [name, value] : req.params) query.emplace(name, value);
  return query;
}

}  // namespace nimbo::emulator
