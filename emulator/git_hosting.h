// Git hosting of the emulated service: one bare repository per user and model, ROOT/USER/NAME.git
// (made on first use), served over Git's smart HTTP protocol by the real `git http-backend`,
// run as a CGI program for each request. Every request must carry "Authorization: Bearer T"
// with a token of USER (401 otherwise); pushes are accepted from that user. Bodies are streamed:
// a request body is spooled to a file that the CGI program reads, its answer is sent on as it
// comes, so no pack is ever held in memory. Mounted beside the REST API by main.cpp; the REST
// API's GET /url/code hands out the repository URLs.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "control_routes.h"
#include "request_record.h"
#include "store.h"

namespace nimbo::emulator {

class GitHosting {
 public:
  GitHosting(Store& store, std::string root) : store_(store), root_(std::move(root)) {}
  /// Routes: /git/USER/NAME.git/... (the repositories) and /_emulator/git/... (control).
  void Mount(httplib::Server& server);
  /// The control routes as --help lists them.
  static std::string ControlHelp();

 private:
  struct Target {
    std::string user, name, pathInfo;
  };
  /// The repository a request names, once its token is checked and the repository exists;
  /// otherwise answers the request and returns nothing.
  std::optional<Target> Admit(const httplib::Request& req, httplib::Response& res);
  void Serve(const httplib::Request& req, httplib::Response& res, const Target& target, int bodyFd,
             long long bodyLength);
  /// Holds a push while the stall switch is on (until it goes off or the server stops).
  void StallIfAsked();

  static std::span<const ControlRoute<GitHosting>> ControlRoutes();
  // The control routes (the table in ControlRoutes()).
  void ShowRequests(const nlohmann::json& arguments, httplib::Response& res);
  void ClearRequests(const nlohmann::json& arguments, httplib::Response& res);
  void ShowStall(const nlohmann::json& arguments, httplib::Response& res);
  void SetStall(const nlohmann::json& body, httplib::Response& res);

  Store& store_;
  const std::string root_;
  httplib::Server* server_ = nullptr;
  RequestRecord requests_;  // the requests to the repositories
  std::mutex mu_;           // guards everything below, and the making of repositories
  bool stall_ = false;
  int stalled_ = 0;  // pushes held right now
  std::condition_variable stallChanged_;
};

}  // namespace nimbo::emulator
