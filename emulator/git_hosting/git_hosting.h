// Git hosting of the emulated service: one bare repository per user and model, ROOT/USER/NAME.git
// (made on first use), served over Git's smart HTTP protocol by the real `git http-backend`,
// run as a CGI program for each request. Every request must carry "Authorization: Bearer T"
// with a token of USER (401 otherwise); pushes are accepted from that user. Bodies are streamed:
// a request body is spooled to a file that the CGI program reads, its answer is sent on as it
// comes, so no pack is ever held in memory. Mounted on the REST API's listener; the REST API's
// GET /url/code hands out the repository URLs.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "common/request_record.h"
#include "common/routes.h"
#include "common/store.h"

namespace nimbo::emulator {

class GitHosting {
 public:
  GitHosting(Store& store, std::string root) : store_(store), root_(std::move(root)) {}
  /// Routes: /git/USER/NAME.git/... (the repositories) and, when test controls are on,
  /// /_emulator/git/... (control).
  void Mount(httplib::Server& server, TestControls controls);

  static std::span<const Route<GitHosting>> Routes();
  static std::span<const ControlRoute<GitHosting>> ControlRoutes();

 private:
  struct Target {
    std::string user, name, pathInfo;
  };
  /// Records every request before its route runs.
  bool Record(const Route<GitHosting>& route, const httplib::Request& req, httplib::Response& res);
  /// The repository a request names, once its token is checked and the repository exists;
  /// otherwise answers the request and returns nothing.
  std::optional<Target> Admit(const httplib::Request& req, httplib::Response& res);
  // The routes (the table in Routes()).
  void Advertise(const httplib::Request& req, httplib::Response& res);
  void Exchange(const httplib::Request& req, httplib::Response& res,
                const httplib::ContentReader& read);
  void Serve(const httplib::Request& req, httplib::Response& res, const Target& target, int bodyFd,
             long long bodyLength);
  /// Holds a push while the stall switch is on (until it goes off or the server stops).
  void StallIfAsked();

  // The control routes (the table in ControlRoutes()).
  void ShowRequests(const nlohmann::json& arguments, httplib::Response& res);
  void ClearRequests(const nlohmann::json& arguments, httplib::Response& res);
  void ShowStall(const nlohmann::json& arguments, httplib::Response& res);
  void SetStall(const nlohmann::json& body, httplib::Response& res);

  Store& store_;
  const std::string root_;
  RequestRecord requests_;  // the requests to the repositories
  std::mutex mu_;           // guards everything below, and the making of repositories
  bool stall_ = false;
  int stalled_ = 0;  // pushes held right now
  std::condition_variable stallChanged_;
};

}  // namespace nimbo::emulator
