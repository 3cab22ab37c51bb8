/*
 * Turns a request line into a route and builds the plain answers that need no driver. MatchRoute
 * strips an absolute form down to path and query, decodes the path, redirects when CleanURLPath
 * would change it, and only then compares segments. For a prediction it goes back to the undecoded
 * target and lets ParsePredictionTarget read the names. ModelAnswer encodes the configuration, and
 * AnswerModelRoute hands out a stored answer once the names agree. The functions share no state,
 * and a request that matches nothing keeps the route's default kind, NotFound.
 */
#include "serve/routes.h"

#include <array>

#include "model/normalise.h"
#include "serve/local_model.h"
#include "util/encoding.h"

namespace nimbo {
namespace {

// Keeps empty pieces, so "/a/" gives "", "a" and "". The views point into the path's text and hold
// only as long as it does.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

// Whether CleanURLPath leaves the path as it is: rooted, and no empty, "." or ".." segment but a
// trailing empty one (the cleaning keeps a trailing "/"). Most paths are; they need no copy.
bool IsCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment == "." || segment == "..") return false;
    if (segment.empty() && slash != std::string_view::npos) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The path's segments split at every "/" into `segments`; their number, or one more than fits
// when there are more.
template <std::size_t N>
std::size_t SplitSegments(std::string_view path, std::array<std::string_view, N>& segments) {
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    // Checked before the write, so a ninth piece never lands outside an array of eight. The caller
    // then sees 9, which fails a test for exactly seven but still passes one for five or more.
    if (count == N) return N + 1;
    const std::size_t slash = path.find('/', start);
    segments[count++] = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (slash == std::string_view::npos) return count;
    start = slash + 1;
  }
}

}  // namespace

Result<std::optional<PredictionTarget>> ParsePredictionTarget(std::string_view target) {
  std::string_view path = target;
  std::string_view query;
  if (const std::size_t question = target.find('?'); question != std::string_view::npos) {
    path = target.substr(0, question);
    query = target.substr(question);
  }
  constexpr std::string_view kPrefix = "/model";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  path.remove_prefix(kPrefix.size());
  PredictionTarget out;
  for (std::string* name : {&out.user, &out.model, &out.tag}) {
    // A "/" must follow the prefix and each name before the next: "/models/a/m/t" leaves "s/a/m/t"
    // after the prefix and is no prediction target.
    if (!path.starts_with('/')) return std::nullopt;
    path.remove_prefix(1);
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment.empty()) return std::nullopt;
    if (segment.find('%') == std::string_view::npos) {
      name->assign(segment);  // most names: nothing to decode
    } else if (std::optional<std::string> decoded = DecodePercent(segment)) {
      *name = *std::move(decoded);
    } else {
      return Fail("the path's percent-encoding is broken");
    }
    // Keeps the "/" in front of the rest: the next round expects it, and after the tag it begins
    // the driver's path.
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  // The rest is not decoded: "/model/alice/m/latest/v1?x=1" gives "/v1?x=1", and
  // "/model/alice/m/latest?x=1" gives "/?x=1".
  out.driverTarget = path.empty() ? "/" : std::string(path);
  out.driverTarget += query;
  return out;
}

// Works as a stack of kept segments: "/a/./b//../c/" keeps a and b, drops b at the "..", adds c
// and ends as "/a/c/".
std::string CleanURLPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> kept;
  for (std::string_view segment : Segments(path)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string clean;
  for (std::string_view segment : kept) {
    clean += '/';
    clean += segment;
  }
  // Nothing kept means the root: "/a/.." has no trailing "/" to add and would otherwise come out
  // empty.
  if (clean.empty()) return "/";
  if (path.back() == '/') clean += '/';
  return clean;
}

Route MatchRoute(std::string_view method, std::string_view target) {
  Route route;
  // The absolute form names the scheme and host before the path.
  if (std::size_t scheme = target.find("://");
      scheme != std::string_view::npos &&
      target.substr(0, scheme).find('/') == std::string_view::npos) {
    std::size_t pathStart = target.find_first_of("/?", scheme + 3);
    target = pathStart == std::string_view::npos ? std::string_view() : target.substr(pathStart);
  }
  const std::string_view originForm = target;
  std::string_view rawPath = target;
  if (std::size_t question = target.find('?'); question != std::string_view::npos) {
    rawPath = target.substr(0, question);
    route.query = std::string(target.substr(question + 1));
  }
  if (rawPath.find('%') == std::string_view::npos) {
    route.path = rawPath;
  } else if (auto path = DecodePercent(rawPath)) {
    route.path = *std::move(path);
  } else {
    route.kind = Route::Kind::BadRequest;
    return route;
  }
  // Looks at the decoded path, so "/a/%2E%2E/b" is redirected just as "/a/../b" is. Past this
  // check no segment after the first is empty, except perhaps the last.
  if (!IsCleanPath(route.path)) {
    if (std::string clean = CleanURLPath(route.path); clean != route.path) {
      route.kind = Route::Kind::Redirect;
      // The path was decoded and has to be encoded again; the query never was, and goes back as it
      // came.
      route.location = EncodePath(clean) + (route.query.empty() ? "" : "?" + route.query);
      return route;
    }
  }
  // The model route has seven segments (the first is the empty one before the root), the
  // prediction route five or more.
  std::array<std::string_view, 8> segments;
  const std::size_t count = SplitSegments(route.path, segments);
  if (count == 7 && segments[1] == "api" && segments[2] == "users" && segments[4] == "models") {
    // /api/users/{user}/models/{model}/{tag}: the variables are segments 3, 5 and 6.
    if (method == "GET" && !segments[3].empty() && !segments[5].empty() && !segments[6].empty()) {
      route.kind = Route::Kind::ModelAnswer;
      route.user = std::string(segments[3]);
      route.model = std::string(segments[5]);
      route.tag = std::string(segments[6]);
    }
    // Another method, or a trailing "/" that leaves the tag empty, ends here as NotFound.
    return route;
  }
  if (count >= 5 && segments[1] == "model" && (method == "GET" || method == "POST")) {
    // The names are read from the target as it was sent: an encoded "/" belongs to its name.
    Result<std::optional<PredictionTarget>> prediction = ParsePredictionTarget(originForm);
    // A parse without a target leaves NotFound: "/model/a%2Fb/m" has five segments once decoded,
    // but only two names as it was sent.
    if (!prediction) {
      route.kind = Route::Kind::BadRequest;
    } else if (*prediction) {
      route.kind = Route::Kind::Proxy;
      route.user = std::move((*prediction)->user);
      route.model = std::move((*prediction)->model);
      route.tag = std::move((*prediction)->tag);
      route.upstreamTarget = std::move((*prediction)->driverTarget);
    }
  }
  return route;
}

PlainAnswer TextAnswer(int status, const std::string& message) {
  return PlainAnswer{status, "text/plain; charset=utf-8", message + "\n", ""};
}

PlainAnswer ModelAnswer(const Value& config) {
  Value answer(Value::Map{});
  answer.Set("status", "LIVE");
  // A configuration that is not a map still answers "LIVE", with an empty spec.
  answer.Set("spec", config.IsMap() ? config : Value(Value::Map{}));
  Value normalised = NormaliseMap(answer.AsMap());
  auto json = EncodeNormalisedJSON(normalised);
  if (!json) {
    return TextAnswer(
        500, "Unable to dump JSON: " + json.error().message + ". " + PlainText(normalised));
  }
  return PlainAnswer{200, "application/json", *std::move(json), ""};
}

PlainAnswer AnswerModelRoute(const ModelRoute& route, const std::string& user,
                             const std::string& model, const std::string& tag, bool& matched) {
  // Cleared first, so that each mismatch returned below leaves it false whatever the caller passed
  // in.
  matched = false;
  auto mismatch = [](const char* what, const std::string& expected, const std::string& got) {
    return TextAnswer(400, std::string(what) + " does not match. Expected \"" + expected +
                               "\" but get \"" + got + "\" :(");
  };
  if (user != route.user) return mismatch("User name", route.user, user);
  if (model != route.name) return mismatch("Model name", route.name, model);
  if (tag != route.tag) return mismatch("Model tag", route.tag, tag);
  matched = true;
  return route.answer;
}

// The brackets stay when there are no arguments: none gives "[]", "a" and "b" give "[a b]".
std::string RequestLogLine(const std::string& client, std::string_view method,
                           const std::string& path, std::string_view proto,
                           const std::vector<std::string>& args) {
  std::string line =
      client + " " + std::string(method) + " " + path + " " + std::string(proto) + " [";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) line += ' ';
    line += args[i];
  }
  return line + "]\n";
}

}  // namespace nimbo
