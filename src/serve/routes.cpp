#include "serve/routes.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "model/normalise.h"
#include "serve/local_model.h"

namespace nimbo {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes that stand in a path as they are; every other byte is percent-encoded.
bool PathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+,/:;=@!*'()").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

std::string EscapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (PathSafe(c)) {
      out += static_cast<char>(c);
    } else {
      char encoded[4];
      std::snprintf(encoded, sizeof encoded, "%%%02X", c);
      out += encoded;
    }
  }
  return out;
}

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
    if (count == N) return N + 1;
    const std::size_t slash = path.find('/', start);
    segments[count++] = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (slash == std::string_view::npos) return count;
    start = slash + 1;
  }
}

}  // namespace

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
  if (clean.empty()) return "/";
  if (path.back() == '/') clean += '/';
  return clean;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int high = HexDigit(text[i + 1]);
    int low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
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
  std::string_view rawPath = target;
  if (std::size_t question = target.find('?'); question != std::string_view::npos) {
    rawPath = target.substr(0, question);
    route.query = std::string(target.substr(question + 1));
  }
  if (rawPath.find('%') == std::string_view::npos) {
    route.path = rawPath;
  } else if (auto path = PercentDecode(rawPath)) {
    route.path = *std::move(path);
  } else {
    route.kind = Route::Kind::BadRequest;
    return route;
  }
  if (!IsCleanPath(route.path)) {
    if (std::string clean = CleanURLPath(route.path); clean != route.path) {
      route.kind = Route::Kind::Redirect;
      route.location = EscapePath(clean) + (route.query.empty() ? "" : "?" + route.query);
      return route;
    }
  }
  // Both routes have at most seven segments (the first is the empty one before the root).
  std::array<std::string_view, 8> segments;
  const std::size_t count = SplitSegments(route.path, segments);
  auto variables = [&](std::size_t from) {
    for (std::size_t i = from; i < count; ++i) {
      if (segments[i].empty()) return false;
    }
    route.user = std::string(segments[from]);
    route.model = std::string(segments[from + 1]);
    route.tag = std::string(segments[from + 2]);
    return true;
  };
  if (count == 7 && segments[1] == "api" && segments[2] == "users" && segments[4] == "models") {
    // /api/users/{user}/models/{model}/{tag}: the variables are segments 3, 5 and 6.
    if (method == "GET" && !segments[3].empty() && !segments[5].empty() && !segments[6].empty()) {
      route.kind = Route::Kind::ModelAnswer;
      route.user = std::string(segments[3]);
      route.model = std::string(segments[5]);
      route.tag = std::string(segments[6]);
    }
    return route;
  }
  if (count == 5 && segments[1] == "model" && (method == "GET" || method == "POST") &&
      variables(2)) {
    route.kind = Route::Kind::Proxy;
  }
  return route;
}

PlainAnswer TextAnswer(int status, const std::string& message) {
  return PlainAnswer{status, "text/plain; charset=utf-8", message + "\n", ""};
}

std::string PlainText(const Value& v) {
  if (v.IsList()) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.AsList().size(); ++i) {
      if (i > 0) out += ' ';
      out += PlainText(v.AsList()[i]);
    }
    return out + "]";
  }
  if (v.IsMap()) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [key, value] : v.AsMap()) pairs.emplace_back(PlainText(key), PlainText(value));
    std::sort(pairs.begin(), pairs.end());
    std::string out = "map[";
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (i > 0) out += ' ';
      out += pairs[i].first + ":" + pairs[i].second;
    }
    return out + "]";
  }
  return ScalarText(v);
}

PlainAnswer ModelAnswer(const Value& config) {
  Value answer(Value::Map{});
  answer.Set("status", "LIVE");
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
