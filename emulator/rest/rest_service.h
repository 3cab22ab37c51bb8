// The emulated REST API of the model service, with the control routes the tests drive
// (/_emulator/...). What a deploy or teardown request sets going is behind Deployments.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/model_logs.h"
#include "common/request_record.h"
#include "common/routes.h"
#include "common/store.h"
#include "rest/deployments.h"

namespace nimbo::emulator {

/// The URL GET /url/data hands out: (base "http://HOST:PORT", user, name, path, verb) -> the signed
/// URL, or the text of a 400 answer.
using DataUrlSigner =
    std::function<Result<std::string>(const std::string&, const std::string&, const std::string&,
                                      const std::string&, const std::string&)>;

class RestService {
 public:
  RestService(Store& store, ModelLogs& logs, Deployments& deployments, DataUrlSigner signDataUrl)
      : store_(store),
        logs_(logs),
        deployments_(deployments),
        signDataUrl_(std::move(signDataUrl)) {}
  /// The REST routes, and the control routes when test controls are on.
  void Mount(httplib::Server& server, TestControls controls);

  static std::span<const Route<RestService>> Routes();
  static std::span<const ControlRoute<RestService>> ControlRoutes();

 private:
  struct Refusal {
    int status;
    std::string body;
  };
  struct CannedAnswer {
    int status;
    std::string body;
    std::string contentType;
  };

  /// Records the request, checks the token its route asks for, and answers it with a canned
  /// answer armed for it, if any; false when it answered.
  bool Admit(const Route<RestService>& route, const httplib::Request& req, httplib::Response& res);
  /// The model that req's path names, when the store has it; otherwise answers 404 (or 500).
  std::optional<ModelRecord> FindModel(const httplib::Request& req, httplib::Response& res);
  /// Wakes the readers following the model's log: its status changed, or a test ended them.
  void Notify(const ModelKey& key) { logs_.Wake(key); }
  /// Whether a followed log ends: the model is gone, FAILED or INACTIVE, or a test ended the
  /// follows of the model since one began (when the count of ends was endsAtStart).
  Result<bool> FollowEnds(const ModelKey& key, const CappedLog& log, int endsAtStart);

  // The REST routes (the table in Routes()).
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
  ModelLogs& logs_;
  Deployments& deployments_;
  const DataUrlSigner signDataUrl_;
  RequestRecord requests_;
  std::mutex mu_;                              // guards everything below
  std::map<std::string, Refusal> refuseNext_;  // by action: "deploy", "teardown"
  // By method and decoded path: the next such request gets this answer instead of the route's,
  // so tests can show the client answers the real routes never give (odd records, bad JSON).
  std::map<std::pair<std::string, std::string>, CannedAnswer> answerNext_;
  int pingStatus_ = 0;                  // 0: check the token
  std::map<ModelKey, int> followEnds_;  // bumped by /_emulator/end-follow
};

}  // namespace nimbo::emulator
