// The control APIs of the emulated servers: the routes through which tests set up and inspect
// them (/_emulator/...), never recorded as requests of the client. Each server keeps its control
// routes in one table of route -> handler; the same table is mounted and listed by --help, so the
// two cannot disagree.
#pragma once

#include <httplib.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace nimbo::emulator {

enum class ControlMethod { kGet, kPost, kDelete };

/// "GET", "POST" or "DELETE".
std::string_view MethodName(ControlMethod method);

template <class Service>
struct ControlRoute {
  ControlMethod method;
  std::string_view path;  // the whole path: "/_emulator/requests"
  std::string_view help;  // what the route takes and does, as --help lists it
  /// Answers the route. arguments: the JSON object a POST carries ({} for an empty body); for GET
  /// and DELETE, the query parameters as text members (GET /_emulator/storage/object?path=P).
  void (Service::*handler)(const nlohmann::json& arguments, httplib::Response& res);
};

/// One table row as --help lists it.
struct ControlRouteHelp {
  std::string_view method, path, help;
};

/// "  METHOD PATH  help" for each route, paths in one column, help wrapped at 100 columns.
std::string FormatControlRoutesHelp(const std::vector<ControlRouteHelp>& routes);

/// The arguments of a control request (see ControlRoute::handler); fails, saying why, when a POST
/// body is not a JSON object.
Result<nlohmann::json> ControlArguments(const httplib::Request& req);

/// Registers one handler per route on server, bound to service. A POST body that is not a JSON
/// object is answered 400 ("the body is not a JSON object: ...") before the handler runs.
template <class Service>
void MountControlRoutes(httplib::Server& server, Service& service,
                        std::span<const ControlRoute<Service>> routes) {
  for (const ControlRoute<Service>& route : routes) {
    auto handler = [&service, handler = route.handler](const httplib::Request& req,
                                                       httplib::Response& res) {
      Result<nlohmann::json> arguments = ControlArguments(req);
      if (!arguments) {
        res.status = 400;
        res.set_content("the body is not a JSON object: " + arguments.error().message,
                        "text/plain; charset=utf-8");
        return;
      }
      (service.*handler)(*arguments, res);
    };
    // Control paths hold letters, "/", "_" and "-" only, which match themselves as a pattern.
    const std::string pattern(route.path);
    switch (route.method) {
      case ControlMethod::kGet:
        server.Get(pattern, handler);
        break;
      case ControlMethod::kPost:
        server.Post(pattern, handler);
        break;
      case ControlMethod::kDelete:
        server.Delete(pattern, handler);
        break;
    }
  }
}

template <class Service>
std::string ControlRoutesHelp(std::span<const ControlRoute<Service>> routes) {
  std::vector<ControlRouteHelp> lines;
  for (const ControlRoute<Service>& route : routes) {
    lines.push_back({MethodName(route.method), route.path, route.help});
  }
  return FormatControlRoutesHelp(lines);
}

}  // namespace nimbo::emulator
