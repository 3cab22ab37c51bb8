#include "api/master_api.h"

#include <cstdio>
#include <sstream>

#include "model/yaml.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/slash_path.h"

namespace nimbo {

namespace {

const char* const kJsonType = "Content-Type: application/json";

std::string ModelsPath(const std::string& user) {
  return "/users/" + EncodePathSegment(user) + "/models";
}

std::string ModelPath(const std::string& user, const std::string& name, const std::string& tag) {
  return ModelsPath(user) + "/" + EncodePathSegment(name) + "/" + EncodePathSegment(tag);
}

Result<std::string> UrlFrom(const nlohmann::json& answer, const std::string& route,
                            const std::string& body) {
  if (const std::string* url = TextMember(answer, "url")) return *url;
  return Fail("The service's answer to " + route + " holds no URL: " + body);
}

}  // namespace

MasterAPI::MasterAPI(std::string baseURL) : baseURL_(std::move(baseURL)) {}

MasterAPI::MasterAPI(std::string baseURL, std::string username, const std::string& identityToken)
    : baseURL_(std::move(baseURL)),
      username_(std::move(username)),
      authToken_("Bearer " + identityToken) {}

void MasterAPI::Authorize(HttpRequest& request) const {
  if (authToken_.empty()) return;
  request.headers.push_back("Authorization: " + authToken_);
  // The token goes nowhere but to the service that issued it.
  request.redirects = Redirects::kSameOrigin;
}

Result<HttpResponse> MasterAPI::Send(const std::string& method, const std::string& path,
                                     std::optional<std::string> body) const {
  HttpRequest request;
  request.method = method;
  request.url = baseURL_ + path;
  Authorize(request);
  if (body) {
    request.headers.push_back(kJsonType);
    request.body = std::move(body);
  }
  return Perform(request);
}

Result<HttpResponse> MasterAPI::ping() const {
  if (authToken_.empty()) return Fail("The service cannot be pinged without a session");
  HttpRequest request;
  request.url = baseURL_ + "/ping/" + EncodePathSegment(username_);
  Authorize(request);
  return Perform(request);
}

Result<std::string> MasterAPI::GetRepoURL(const std::string& user, const std::string& name) const {
  auto answer = Send("GET", "/url/code?" + EncodeFormFields({{"name", name}, {"user", user}}));
  if (!answer) return std::unexpected(answer.error());
  // Only the first JSON value counts; whatever follows it is ignored.
  std::istringstream in(answer->body);
  nlohmann::json decoded;
  try {
    in >> decoded;
  } catch (const nlohmann::json::exception&) {
    return Fail("Cannot parse JSON. " + answer->body);
  }
  return UrlFrom(decoded, "/url/code", answer->body);
}

Result<std::string> MasterAPI::GetAssetURL(const std::string& user, const std::string& name,
                                           const std::string& commit, const std::string& relpath,
                                           const std::string& verb) const {
  const std::string query = EncodeFormFields({{"cloud", "gcloud"},
                                              {"name", name},
                                              {"path", CleanSlashPath(commit + "/" + relpath)},
                                              {"user", user},
                                              {"verb", verb}});
  auto answer = Send("GET", "/url/data?" + query);
  if (!answer) return std::unexpected(answer.error());
  nlohmann::json decoded = nlohmann::json::object();
  if (!answer->body.empty()) {
    auto parsed = ParseJson(answer->body);
    if (!parsed) return Fail("Cannot parse JSON. " + answer->body);
    decoded = *std::move(parsed);
  }
  return UrlFrom(decoded, "/url/data", answer->body);
}

Result<HttpResponse> MasterAPI::GetModel(const std::string& user, const std::string& name,
                                         const std::string& tag) const {
  return Send("GET", ModelPath(user, name, tag));
}

Result<> MasterAPI::LogModel(const std::string& user, const std::string& name,
                             const std::string& tag, std::FILE* out, bool follow) const {
  HttpRequest request;
  request.url =
      baseURL_ + ModelPath(user, name, tag) + "/log?follow=" + (follow ? "true" : "false");
  request.connect_timeout_s = 30;
  request.keepalive_s = 3600;
  request.timeout_s = 3600;
  Authorize(request);
  // Each chunk reaches the console as soon as it arrives: a followed log is read live.
  request.on_body = [out](std::string_view chunk) {
    if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) return false;
    return std::fflush(out) == 0;
  };
  auto answer = Perform(request);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    if (!answer->body.empty()) return Fail(answer->body);
    return Fail("The service refused the log of " + name + ":" + tag + " with status " +
                std::to_string(answer->status));
  }
  return {};
}

Result<HttpResponse> MasterAPI::PutModel(const std::string& user, const std::string& name,
                                         const std::string& tag, const std::string& commit,
                                         const Value* metadata, const Value* spec) const {
  std::string metadataText, specText;
  if (metadata != nullptr) {
    auto text = SaveYAMLToString(*metadata);
    if (!text) return std::unexpected(text.error());
    metadataText = std::move(*text);
  }
  if (spec != nullptr) {
    auto text = SaveYAMLToString(*spec);
    if (!text) return std::unexpected(text.error());
    specText = std::move(*text);
  }
  auto encoded =
      DumpJson(nlohmann::json{{"commit", commit}, {"metadata", metadataText}, {"spec", specText}});
  if (!encoded) return Fail("Cannot encode the model record: " + encoded.error().message);
  return Send("PUT", ModelPath(user, name, tag), *std::move(encoded));
}

Result<HttpResponse> MasterAPI::DeleteModel(const std::string& user, const std::string& name,
                                            const std::string& tag) const {
  return Send("DELETE", ModelPath(user, name, tag));
}

Result<HttpResponse> MasterAPI::DeployModel(const std::string& user, const std::string& name,
                                            const std::string& tag) const {
  return Send("POST", ModelPath(user, name, tag), R"({"action":"deploy"})");
}

Result<HttpResponse> MasterAPI::TeardownDeployModel(const std::string& user,
                                                    const std::string& name,
                                                    const std::string& tag) const {
  return Send("POST", ModelPath(user, name, tag), R"({"action":"teardown"})");
}

Result<std::vector<nlohmann::json>> MasterAPI::ListAt(const std::string& path,
                                                      bool refusalIsError) const {
  auto answer = Send("GET", path);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) {
    if (!refusalIsError) return std::vector<nlohmann::json>{};
    if (!answer->body.empty()) return Fail(answer->body);
    return Fail("The service refused the listing " + path + " with status " +
                std::to_string(answer->status));
  }
  nlohmann::json decoded;
  if (!answer->body.empty()) {
    auto parsed = ParseJson(answer->body);
    if (!parsed) return Fail("The service's answer to " + path + " is " + parsed.error().message);
    decoded = *std::move(parsed);
  }
  std::vector<nlohmann::json> items;
  if (decoded.is_null()) return items;
  const std::string wrong =
      "The service's answer to " + path + " is not a list of models: " + answer->body;
  if (!decoded.is_array()) return Fail(wrong);
  for (auto& item : decoded) {
    if (!item.is_object()) return Fail(wrong);
    items.push_back(std::move(item));
  }
  return items;
}

Result<std::vector<nlohmann::json>> MasterAPI::ListModelTags(const std::string& userId,
                                                             const std::string& modelName) const {
  return ListAt(ModelsPath(userId) + "/" + EncodePathSegment(modelName), false);
}

Result<std::vector<nlohmann::json>> MasterAPI::ListModels(const std::string& user) const {
  return ListAt(ModelsPath(user), true);
}

}  // namespace nimbo
