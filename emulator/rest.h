// The emulated REST API of the model service, with the control routes the tests drive
// (/_emulator/...). Mounted on an httplib::Server by main.cpp.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "control_routes.h"
#include "request_record.h"
#include "store.h"

namespace nimbo::emulator {

struct RestOptions {
  std::chrono::milliseconds delay{2000};  // from a deploy/teardown request to LIVE/INACTIVE
  /// The URL /url/data hands out: (base "http://HOST:PORT", user, name, path, verb) -> the signed
  /// URL, or the text of a 400 answer. Unset: a placeholder URL.
  std::function<Result<std::string>(const std::string&, const std::string&, const std::string&,
                                    const std::string&, const std::string&)>
      signDataUrl;
};

class RestService {
 public:
  RestService(Store& store, RestOptions options) : store_(store), options_(options) {}
  /// The REST routes and the control routes.
  void Mount(httplib::Server& server);
  /// The control routes as --help lists them.
  static std::string ControlHelp();

 private:
  using ModelKey = std::tuple<std::string, std::string, std::string>;  // user, name, tag
  struct Refusal {
    int status;
    std::string body;
  };
  struct CannedAnswer {
    int status;
    std::string body;
    std::string contentType;
  };

  static std::span<const ControlRoute<RestService>> ControlRoutes();

  /// Answers req with a canned answer armed for it, if any; true when it did.
  bool AnswerCanned(const httplib::Request& req, httplib::Response& res);
  void Notify();

  // The REST routes.
  void Ping(const httplib::Request& req, httplib::Response& res);
  void RepoUrl(const httplib::Request& req, httplib::Response& res);
  void DataUrl(const httplib::Request& req, httplib::Response& res);
  void ListModels(const httplib::Request& req, httplib::Response& res);
  void ListTags(const httplib::Request& req, httplib::Response& res);
  void ModelGet(const httplib::Request& req, httplib::Response& res);
  void ModelPut(const httplib::Request& req, httplib::Response& res);
  void ModelPost(const httplib::Request& req, httplib::Response& res);
  void ModelDelete(const httplib::Request& req, httplib::Response& res);
  void Log(const httplib::Request& req, httplib::Response& res);

  // The control routes (the table in ControlRoutes()).
  void ShowRequests(const nlohmann::json& body, httplib::Response& res);
  void ClearRequests(const nlohmann::json& body, httplib::Response& res);
  void AddUser(const nlohmann::json& body, httplib::Response& res);
  void PutModel(const nlohmann::json& body, httplib::Response& res);
  void ForceStatus(const nlohmann::json& body, httplib::Response& res);
  void RefuseNext(const nlohmann::json& body, httplib::Response& res);
  void AnswerNext(const nlohmann::json& body, httplib::Response& res);
  void Configure(const nlohmann::json& body, httplib::Response& res);
  void AppendLog(const nlohmann::json& body, httplib::Response& res);
  void EndFollow(const nlohmann::json& body, httplib::Response& res);

  Store& store_;
  RequestRecord requests_;
  std::mutex mu_;  // guards everything below
  RestOptions options_;
  std::map<std::string, Refusal> refuseNext_;  // by action: "deploy", "teardown"
  // By method and decoded path: the next such request gets this answer instead of the route's,
  // so tests can show the client answers the real routes never give (odd records, bad JSON).
  std::map<std::pair<std::string, std::string>, CannedAnswer> answerNext_;
  bool neverLive_ = false;
  int pingStatus_ = 0;                  // 0: check the token
  std::map<ModelKey, int> followEnds_;  // bumped by /_emulator/end-follow
  std::condition_variable changed_;     // log appended, status forced, follow ended
};

}  // namespace nimbo::emulator
