// The client of the service's REST API: one operation per route, each giving what the route means
// (a record, a listing, a URL, an accepted request) or the service's refusal as its error.
#pragma once

#include <cstdio>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/http.h"
#include "util/error.h"

namespace nimbo {

class Value;

/// How a request to the service fails: with no answer at all (the transport's error), or with an
/// answer that refuses it (its status, and the service's body as the text).
struct ServiceError {
  /// The transport's error, or the body of the refusal (a sentence naming the status when the
  /// body is empty).
  std::string message;
  long refusalStatus = 0;  // the status of a refusal; 0 when no answer came

  bool IsRefusal() const { return refusalStatus != 0; }
  /// Passed on unchanged where the caller has no words of its own for it.
  operator Error() const { return Error{message}; }
};

template <class T = void>
using ServiceResult = std::expected<T, ServiceError>;

/// What the ping says of the session's token.
enum class PingAnswer {
  kSignedIn,            // 200: the token is good
  kServiceUnavailable,  // 503, or another server error (5xx)
  kNotSignedIn,         // any other status
};

/// The model record as read: its text members by name. A member of another kind reads as empty,
/// and an answer that is no JSON object as a record without members.
struct ModelRecord {
  std::map<std::string, std::string> text;
  /// The "status" member; empty when there is none.
  std::string Status() const;
};

// The decoding of the service's answers, apart from the requests (each answer is outside input).

/// The text "url" of the JSON object in an answer's body. Fails with "Cannot parse JSON. BODY"
/// when the body is no JSON, and with "The service's answer to ROUTE holds no URL: BODY" when it
/// holds no such member. With firstValueOnly, whatever follows the first JSON value is ignored and
/// an empty body is no JSON; without it, an empty body is an object without members.
Result<std::string> DecodeUrlAnswer(const std::string& route, const std::string& body,
                                    bool firstValueOnly);
/// The model record in the body of a 200 answer.
ModelRecord DecodeModelRecord(const std::string& body);
/// The records in the body of a 200 answer to the listing at path: a JSON array of objects; an
/// empty body or null is an empty listing.
Result<std::vector<nlohmann::json>> DecodeListing(const std::string& path, const std::string& body);

/// The time limits of every request but the log's: a service that accepts the connection and
/// then never answers must not hold a command for ever.
struct ServiceLimits {
  long connectSeconds = 30;
  long idleSeconds = 60;  // no byte either way for this long ends the request
};

class MasterAPI {
 public:
  /// A blank client: no token and no user; its requests carry no credentials, and it cannot ping.
  explicit MasterAPI(std::string baseURL, ServiceLimits limits = {});
  /// The client of a signed-in user: every request carries the identity token as bearer
  /// ("Authorization: Bearer TOKEN"), and follows redirects within the service's origin only, so
  /// that the service can tell whose models a request may see and the token goes nowhere else.
  MasterAPI(std::string baseURL, std::string username, const std::string& identityToken,
            ServiceLimits limits = {});

  /// "Bearer " + the identity token; empty for a blank client. The code push sends it too.
  const std::string& authToken() const { return authToken_; }
  /// The REST API's base URL, no trailing "/".
  const std::string& baseURL() const { return baseURL_; }

  /// Whether url may carry authToken(): over https to any host; over plain http, where anyone on
  /// the way could read it, only to the service's own host (that of baseURL()) or, when that host
  /// is this machine (localhost, a loopback address, 0.0.0.0), to any host that is this machine
  /// too. The refusal names the URL.
  Result<> CheckTokenDestination(const std::string& url) const;

  // Every GET below is sent again after a connection failure or a 502, 503 or 504
  // (RetryPolicy::SafeToRepeat); the PUT, POST and DELETE requests never are: the service does
  // not define them as safe to repeat.

  /// GET /ping/USER with the token. Only a transport failure is an error.
  Result<PingAnswer> ping() const;
  /// The model's Git URL from /url/code (with the token); the status is not looked at, the body
  /// must be JSON ("Cannot parse JSON. BODY") with a text "url".
  Result<std::string> GetRepoURL(const std::string& user, const std::string& name) const;
  /// The signed URL from /url/data (with the token of a signed-in client), as GetRepoURL.
  Result<std::string> GetAssetURL(const std::string& user, const std::string& name,
                                  const std::string& commit, const std::string& relpath,
                                  const std::string& verb) const;
  /// The model record; an answer other than 200 is the refusal.
  ServiceResult<ModelRecord> GetModel(const std::string& user, const std::string& name,
                                      const std::string& tag) const;
  /// Streams the log to out (standard output) as it arrives, flushing after every chunk. An
  /// answer outside 2xx is the refusal, and nothing of it reaches out; a write to out that fails
  /// ends the transfer with "write standard output: REASON".
  ServiceResult<> LogModel(const std::string& user, const std::string& name, const std::string& tag,
                           std::FILE* out, bool follow) const;
  /// Stores the record; metadata and spec may be null: their text is then empty. An answer other
  /// than 200 is the refusal; a YAML writer's failure is the error before any request.
  ServiceResult<> PutModel(const std::string& user, const std::string& name, const std::string& tag,
                           const std::string& commit, const Value* metadata,
                           const Value* spec) const;
  ServiceResult<> DeleteModel(const std::string& user, const std::string& name,
                              const std::string& tag) const;
  /// Requests the deployment; an answer other than 200 is the refusal.
  ServiceResult<> DeployModel(const std::string& user, const std::string& name,
                              const std::string& tag) const;
  /// Requests the teardown; an answer other than 200 is the refusal.
  ServiceResult<> TeardownDeployModel(const std::string& user, const std::string& name,
                                      const std::string& tag) const;
  /// A refused listing reads as empty: the push takes that for "no such model". A server error
  /// (5xx) is no answer about the model: it is the refusal.
  ServiceResult<std::vector<nlohmann::json>> ListModelTags(const std::string& userId,
                                                           const std::string& modelName) const;
  /// A refused listing is the refusal.
  ServiceResult<std::vector<nlohmann::json>> ListModels(const std::string& user) const;

 private:
  /// Adds the bearer token of a signed-in client to request.
  void Authorize(HttpRequest& request) const;
  /// One request to path under the base URL, with the time limits and the bearer token; GETs are
  /// retried.
  Result<HttpResponse> Send(const std::string& method, const std::string& path,
                            std::optional<std::string> body = std::nullopt) const;
  Result<std::string> UrlAt(const std::string& route, const std::string& query,
                            bool firstValueOnly) const;
  ServiceResult<std::vector<nlohmann::json>> ListAt(const std::string& path,
                                                    bool refusalIsError) const;

  std::string baseURL_;
  std::string username_;
  std::string authToken_;
  ServiceLimits limits_;
};

}  // namespace nimbo
