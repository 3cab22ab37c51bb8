// The routes of the local front and the answers it gives itself, apart from any socket: which
// route a request takes, the clean-path redirect, the model answer and its log line; and the
// prediction route's shape, which the emulator's REST port reads the same way.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "front/answer.h"
#include "model/value.h"
#include "util/error.h"

namespace nimbo {

/// The path in canonical form: rooted, repeated "/" collapsed, "." elements dropped, ".."
/// removing the element before it (never above the root), and a trailing "/" kept when the path
/// had one (and is not the root).
std::string CleanURLPath(std::string_view path);

/// A request to the prediction route "/model/USER/NAME/TAG[/PATH][?QUERY]", which `nimbo serve`
/// and the emulator both forward to the model's driver.
struct PredictionTarget {
  /// The path variables, one path segment each, percent-decoded.
  std::string user, model, tag;
  /// What the driver is asked for: the rest of the path as it was sent ("/" when there is none)
  /// and the query.
  std::string driverTarget;
};

/// The prediction route's reading of an origin-form target ("/model/alice/m/latest/v1?x=1");
/// nothing when the target does not name a model so (a segment missing or empty), and an error
/// when a name's percent-encoding is broken.
Result<std::optional<PredictionTarget>> ParsePredictionTarget(std::string_view target);

/// Where a request goes.
struct Route {
  enum class Kind {
    ModelAnswer,  // GET /api/users/{user}/models/{model}/{tag}
    Proxy,        // GET or POST /model/{user}/{model}/{tag}[/PATH]
    NotFound,     // anything else: 404 "404 page not found"
    Redirect,     // an unclean path: 301 to `location`
    BadRequest,   // a target that cannot be read (bad percent-encoding)
  };
  Kind kind = Kind::NotFound;
  std::string user, model, tag;  // the path variables (decoded), for ModelAnswer and Proxy
  std::string path;              // the decoded path
  std::string query;             // the raw query, without "?"
  std::string location;          // for Redirect: the clean path and the query
  std::string upstreamTarget;    // for Proxy: the driver's path and query (PredictionTarget)
};

/// The route of a request line's method and target (origin form "/p?q", or absolute form
/// "http://host/p?q"). Each path variable matches one non-empty path segment.
Route MatchRoute(std::string_view method, std::string_view target);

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
