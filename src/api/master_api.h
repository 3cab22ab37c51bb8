// The client of the service's REST API: one operation per route.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "util/error.h"

namespace nimbo {

class Value;

class MasterAPI {
 public:
  /// A blank client: no token and no user; its requests carry no credentials, and it cannot ping.
  explicit MasterAPI(std::string baseURL);
  /// The client of a signed-in user: every request carries the identity token as bearer
  /// ("Authorization: Bearer TOKEN"), and follows redirects within the service's origin only, so
  /// that the service can tell whose models a request may see and the token goes nowhere else.
  MasterAPI(std::string baseURL, std::string username, const std::string& identityToken);

  /// "Bearer " + the identity token; empty for a blank client. The code push sends it too.
  const std::string& authToken() const { return authToken_; }
  /// The REST API's base URL, no trailing "/".
  const std::string& baseURL() const { return baseURL_; }

  Result<HttpResponse> ping() const;
  Result<std::string> GetRepoURL(const std::string& user, const std::string& name) const;
  Result<std::string> GetAssetURL(const std::string& user, const std::string& name,
                                  const std::string& commit, const std::string& relpath,
                                  const std::string& verb) const;
  Result<HttpResponse> GetModel(const std::string& user, const std::string& name,
                                const std::string& tag) const;
  /// Streams the log to out as it arrives, flushing after every chunk. An answer outside 2xx is
  /// the error, with the service's body as its text.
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
  /// A refused listing reads as empty: the push takes that for "no such model".
  Result<std::vector<nlohmann::json>> ListModelTags(const std::string& userId,
                                                    const std::string& modelName) const;
  /// A refused listing is an error showing the service's body.
  Result<std::vector<nlohmann::json>> ListModels(const std::string& user) const;

 private:
  /// Adds the bearer token of a signed-in client to request.
  void Authorize(HttpRequest& request) const;
  Result<HttpResponse> Send(const std::string& method, const std::string& path,
                            std::optional<std::string> body = std::nullopt) const;
  Result<std::vector<nlohmann::json>> ListAt(const std::string& path, bool refusalIsError) const;

  std::string baseURL_;
  std::string username_;
  std::string authToken_;
};

}  // namespace nimbo
