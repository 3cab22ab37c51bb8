// The client of the service's REST API: one operation per route.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace nimbo {

class User;
class Value;

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class MasterAPI {
 public:
  std::string authToken;       // "Bearer " + the identity token
  const User* user = nullptr;  // the session, for the ping

  Result<HttpResponse> ping() const;
  Result<std::string> GetRepoURL(const std::string& user, const std::string& name) const;
  Result<std::string> GetAssetURL(const std::string& user, const std::string& name,
                                  const std::string& commit, const std::string& relpath,
                                  const std::string& verb) const;
  Result<HttpResponse> GetModel(const std::string& user, const std::string& name,
                                const std::string& tag) const;
  /// Streams the log to out, flushing after every chunk received.
  Result<> LogModel(const std::string& user, const std::string& name, const std::string& tag,
                    std::FILE* out, bool follow) const;
  /// metadata and spec may be null: their text is then empty.
  Result<HttpResponse> PutModel(const std::string& user, const std::string& name,
                                const std::string& tag, const std::string& commit,
                                const Value* metadata, const Value* spec) const;
  Result<HttpResponse> DeleteModel(const std::string& user, const std::string& name,
                                   const std::string& tag) const;
  Result<HttpResponse> DeployModel(const std::string& user, const std::string& name,
                                   const std::string& tag) const;
  Result<HttpResponse> TeardownDeployModel(const std::string& user, const std::string& name,
                                           const std::string& tag) const;
  Result<std::vector<nlohmann::json>> ListModelTags(const std::string& userId,
                                                    const std::string& modelName) const;
  Result<std::vector<nlohmann::json>> ListModels(const std::string& user) const;
};

MasterAPI NewMasterAPI(const User& user);

}  // namespace nimbo
