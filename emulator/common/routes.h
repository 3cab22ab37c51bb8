// The routes of the emulated servers, as tables. Each server keeps its public routes (what the
// client, git or a browser reaches) in one table of Route and its control routes (/_emulator/...,
// through which tests set it up and inspect it) in one table of ControlRoute; the same tables are
// mounted and listed by --help, so the two cannot disagree.
//
// The control routes exist only when the emulator runs with --test-controls, and then answer
// loopback peers only, and nothing a web page could have sent through the user's browser: they
// add users, arm faults and rewrite any model.
// Every listener also carries the control routes of its fault switch (common/faults.h), which
// every public route passes through.
#pragma once

#include <httplib.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"
#include "util/loopback.h"

namespace nimbo::emulator {

enum class Method { kGet, kPut, kPost, kDelete };

/// "GET", "PUT", "POST" or "DELETE".
std::string_view MethodName(Method method);

/// Whose bearer token a public route asks for before its handler runs.
enum class Owner {
  kNone,       // the route checks what it needs itself (a signature, a password) or nothing
  kPathUser,   // a token of the user the path names first: /users/USER/...
  kQueryUser,  // a token of the user the query names: ?user=USER
};

template <class Service>
struct Route {
  Method method;
  std::string_view path;     // as --help and the README show it: "/users/USER/models/NAME/TAG"
  std::string_view pattern;  // the regular expression that the whole decoded path must match
  std::string_view help;     // what the route takes and answers
  /// The handler of a route whose body httplib reads whole before it runs...
  void (Service::*handler)(const httplib::Request&, httplib::Response&) = nullptr;
  /// ...or of a route that reads its body as it arrives (uploads, pushes). One of the two is set.
  void (Service::*reader)(const httplib::Request&, httplib::Response&,
                          const httplib::ContentReader&) = nullptr;
  Owner owner = Owner::kNone;
};

/// Runs before every handler of a service's table (recording the request, checking its owner);
/// false when it has answered the request itself, and the handler does not run.
template <class Service>
using RouteAdmission = bool (Service::*)(const Route<Service>& route, const httplib::Request& req,
                                         httplib::Response& res);

template <class Service>
struct ControlRoute {
  Method method;
  std::string_view path;  // the whole path: "/_emulator/requests"
  std::string_view help;  // what the route takes and does, as --help lists it
  /// Answers the route. arguments: the JSON object a POST carries ({} for an empty body); for GET
  /// and DELETE, the query parameters as text members (GET /_emulator/storage/object?path=P).
  void (Service::*handler)(const nlohmann::json& arguments, httplib::Response& res);
};

/// Whether the control routes are mounted: --test-controls.
enum class TestControls { kOff, kOn };

/// One table row as --help lists it.
struct RouteHelp {
  std::string_view method, path, help;
};

/// "  METHOD PATH  help" for each route, paths in one column, help wrapped at 100 columns.
std::string FormatRoutesHelp(const std::vector<RouteHelp>& routes);

/// The arguments of a control request (see ControlRoute::handler); fails, saying why, when a POST
/// body is not a JSON object.
Result<nlohmann::json> ControlArguments(const httplib::Request& req);

/// Registers handler for method and pattern on server.
void Register(httplib::Server& server, Method method, const std::string& pattern,
              httplib::Server::Handler handler);
/// The same for a handler that reads the body as it arrives (PUT, POST, DELETE only).
void Register(httplib::Server& server, Method method, const std::string& pattern,
              httplib::Server::HandlerWithContentReader handler);

class FaultSwitch;
/// The fault switch of server's listener (common/faults.h), shared by every service on it.
std::shared_ptr<FaultSwitch> FaultSwitchOf(httplib::Server& server);
/// Answers req with the fault armed for it on faults, if any (FaultSwitch::Answer); body: the
/// route's body reader, when the route reads the body itself.
bool AnswerWithFault(FaultSwitch& faults, const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader* body);
/// Registers the control routes of server's fault switch (/_emulator/faults) once, however many
/// services ask.
void MountFaultControls(httplib::Server& server);

/// Registers one httplib handler per route on server, bound to service; admit (when set) runs
/// before each, then the listener's fault switch, which may answer in the route's place.
template <class Service>
void MountRoutes(httplib::Server& server, Service& service, std::span<const Route<Service>> routes,
                 RouteAdmission<Service> admit = nullptr) {
  const std::shared_ptr<FaultSwitch> faults = FaultSwitchOf(server);
  for (const Route<Service>& route : routes) {
    const std::string pattern(route.pattern);
    if (route.reader != nullptr) {
      Register(
          server, route.method, pattern,
          [&service, &route, admit, faults](const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& content) {
            if (admit != nullptr && !(service.*admit)(route, req, res)) {
              // A refused body is still read, so that the client sees the answer rather
              // than a connection reset under the body it is sending.
              content([](const char*, std::size_t) { return true; });
              return;
            }
            if (AnswerWithFault(*faults, req, res, &content)) return;
            (service.*route.reader)(req, res, content);
          });
    } else {
      Register(
          server, route.method, pattern,
          [&service, &route, admit, faults](const httplib::Request& req, httplib::Response& res) {
            if (admit != nullptr && !(service.*admit)(route, req, res)) return;
            if (AnswerWithFault(*faults, req, res, nullptr)) return;
            (service.*route.handler)(req, res);
          });
    }
  }
}

/// Answers a control request from a client beyond loopback (403; the client as ClientAddress
/// has it, also behind the REST port's front); true when it did.
bool RefuseRemoteControl(const httplib::Request& req, httplib::Response& res);

/// Answers a control request that a web page may have sent through the user's browser; true when
/// it did. A page of another origin can make the browser send a "simple" request without asking
/// first (a text/plain POST needs no CORS preflight), and with DNS rebinding even read the
/// answer: so the Host must name loopback (421 kForeignHostText), an Origin, when there is one,
/// must be the listener's own ("http://" or "https://" and the Host; 403 otherwise), and a POST
/// must carry application/json (415), which no page sends elsewhere without the preflight that
/// the control API never answers.
bool RefuseControlFromWebPages(const httplib::Request& req, httplib::Response& res);

/// Registers one handler per control route on server, bound to the service that `service` points
/// to (a pointer, or a shared_ptr that the handlers keep). A peer beyond loopback is refused (403),
/// so is what a web page may have sent (RefuseControlFromWebPages), and a POST body that is not a
/// JSON object is answered 400 ("the body is not a JSON object: ...") before the handler runs.
template <class Service, class ServicePointer>
void RegisterControlRoutes(httplib::Server& server, ServicePointer service,
                           std::span<const ControlRoute<Service>> routes) {
  for (const ControlRoute<Service>& route : routes) {
    // Control paths hold letters, "/", "_" and "-" only, which match themselves as a pattern.
    Register(
        server, route.method, std::string(route.path),
        [service, handler = route.handler](const httplib::Request& req, httplib::Response& res) {
          if (RefuseRemoteControl(req, res) || RefuseControlFromWebPages(req, res)) return;
          Result<nlohmann::json> arguments = ControlArguments(req);
          if (!arguments) {
            res.status = 400;
            res.set_content("the body is not a JSON object: " + arguments.error().message,
                            "text/plain; charset=utf-8");
            return;
          }
          ((*service).*handler)(*arguments, res);
        });
  }
}

/// Registers the control routes of service on server, and those of the listener's fault switch,
/// when test controls are on; otherwise none, so that every control path is an unknown route
/// (404). See RegisterControlRoutes.
template <class Service>
void MountControlRoutes(httplib::Server& server, Service& service,
                        std::span<const ControlRoute<Service>> routes, TestControls controls) {
  if (controls == TestControls::kOff) return;
  MountFaultControls(server);
  RegisterControlRoutes<Service>(server, &service, routes);
}

/// A table of Route or ControlRoute as --help lists it.
template <class Table>
std::string RoutesHelp(const Table& routes) {
  std::vector<RouteHelp> lines;
  for (const auto& route : routes) {
    lines.push_back({MethodName(route.method), route.path, route.help});
  }
  return FormatRoutesHelp(lines);
}

}  // namespace nimbo::emulator
