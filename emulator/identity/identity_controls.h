// What tests set and read on the identity provider through its control routes: the record of the
// requests it received, the user /authorize logs in at once, members merged into a user's profile,
// and an answer for the next token request that a real provider would seldom give. The provider
// (identity_service.h) asks these for what they change of its answers.
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/request_record.h"
#include "common/routes.h"

namespace nimbo::emulator {

class IdentityTestControls {
 public:
  /// autoApprove: the user /authorize logs in at once ("" for the login page), --auto-approve.
  explicit IdentityTestControls(std::string autoApprove);

  /// Records req (never its body: bodies carry passwords and client secrets), with the token
  /// request's grant type when it has one.
  void Record(const httplib::Request& req, const std::string& grantType = "");

  /// The user /authorize logs in without a login page; "" for none.
  std::string AutoApprovedUser();

  /// profile with the members a test set for username (a member set to null leaves it).
  nlohmann::json WithProfileOverrides(const std::string& username, nlohmann::json profile);

  /// Answers res with the answer armed for the next token request, which it uses up; false
  /// when none is armed.
  bool AnswerWithArmedTokenAnswer(httplib::Response& res);

  static std::span<const ControlRoute<IdentityTestControls>> Routes();

 private:
  void ShowRequests(const nlohmann::json&, httplib::Response& res);
  void ClearRequests(const nlohmann::json&, httplib::Response& res);
  void SetAutoApprove(const nlohmann::json& body, httplib::Response& res);
  void OverrideProfile(const nlohmann::json& body, httplib::Response& res);
  void SetNextTokenAnswer(const nlohmann::json& body, httplib::Response& res);

  struct ArmedAnswer {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // set on the answer as they are
  };

  RequestRecord requests_;
  std::mutex mutex_;  // guards what follows
  std::string autoApprove_;
  std::map<std::string, nlohmann::json> profileOverrides_;  // user name -> members
  std::optional<ArmedAnswer> nextTokenAnswer_;
};

}  // namespace nimbo::emulator
