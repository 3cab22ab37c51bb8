// The routes of the local front and the answers it gives itself, apart from any socket: which
// route a request takes, the clean-path redirect, the model answer and its log line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/value.h"
#include "util/error.h"

namespace nimbo {

/// The path in canonical form: rooted, repeated "/" collapsed, "." elements dropped, ".."
/// removing the element before it (never above the root), and a trailing "/" kept when the path
/// had one (and is not the root).
std::string CleanURLPath(std::string_view path);

/// Where a request goes.
struct Route {
  enum class Kind {
    ModelAnswer,  // GET /api/users/{user}/models/{model}/{tag}
    Proxy,        // GET or POST /model/{user}/{model}/{tag}
    NotFound,     // anything else: 404 "404 page not found"
    Redirect,     // an unclean path: 301 to `location`
    BadRequest,   // a target that cannot be read (bad percent-encoding)
  };
  Kind kind = Kind::NotFound;
  std::string user, model, tag;  // the path variables (decoded), for ModelAnswer and Proxy
  std::string path;              // the decoded path
  std::string query;             // the raw query, without "?"
  std::string location;          // for Redirect: the clean path and the query
};

/// The route of a request line's method and target (origin form "/p?q", or absolute form
/// "http://host/p?q"). Each path variable matches one non-empty path segment.
Route MatchRoute(std::string_view method, std::string_view target);

/// An answer the front writes itself.
struct PlainAnswer {
  int status = 200;
  std::string contentType;
  std::string body;
  std::string location;  // the "Location" header of a redirect
};

/// The error answer of the router and the handlers: plain text, the message and a line break.
PlainAnswer TextAnswer(int status, const std::string& message);

/// The served model as the model route sees it.
struct ModelRoute {
  std::string user, name, tag;
  PlainAnswer answer;  // ModelAnswer(config), made once: the configuration never changes
};

/// The model answer for a checked and defaulted configuration: 200, "application/json",
/// {"spec":<the configuration, normalised>,"status":"LIVE"} as compact JSON with sorted keys; 500
/// "Unable to dump JSON: REASON. map[...]" when it cannot be encoded.
PlainAnswer ModelAnswer(const Value& config);

/// The answer of the model route for the path's user, model and tag: the first of them that
/// differs from the served model's gives 400 ("User name does not match. Expected \"alice\" but
/// get \"bob\" :("), else the model answer. `matched` tells whether the request is logged.
PlainAnswer AnswerModelRoute(const ModelRoute& route, const std::string& user,
                             const std::string& model, const std::string& tag, bool& matched);

/// The request log line: "CLIENT METHOD PATH PROTO [ARGS...]" and a line break.
std::string RequestLogLine(const std::string& client, std::string_view method,
                           const std::string& path, std::string_view proto,
                           const std::vector<std::string>& args);

}  // namespace nimbo
