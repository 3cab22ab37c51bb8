#include "api/master_api.h"

#include <cstdio>
#include <sstream>

#include "api/http.h"
#include "cli/globals.h"
#include "model/yaml.h"
#include "session/user.h"

namespace nimbo {

namespace {

const char* const kJsonType = "Content-Type: application/json";

std::string ModelPath(const std::string& user, const std::string& name, const std::string& tag) {
  return "/users/" + user + "/models/" + name + "/" + tag;
}

Result<HttpResponse> Send(const std::string& method, const std::string& path,
                          std::optional<std::string> body = std::nullopt) {
  HttpRequest request;
  request.method = method;
  request.url = MasterAddress + path;
  if (body) {
    request.headers.push_back(kJsonType);
    request.body = std::move(body);
  }
  return Perform(request);
}

// Lexical clean-up of a "/"-separated path: repeated separators and "." elements go, ".." takes
// the element before it away (and is dropped at the root of a rooted path).
std::string CleanSlashPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(std::move(part));
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

Result<std::string> UrlFrom(const nlohmann::json& answer, const std::string& route,
                            const std::string& body) {
  if (answer.is_object()) {
    auto it = answer.find("url");
    if (it != answer.end() && it->is_string()) return it->get<std::string>();
  }
  return Fail("The service's answer to " + route + " holds no URL: " + body);
}

Result<std::vector<nlohmann::json>> ListAt(const std::string& route, bool refusalIsError) {
  auto answer = Send("GET", route);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) {
    if (!refusalIsError) return std::vector<nlohmann::json>{};
    if (!answer->body.empty()) return Fail(answer->body);
    return Fail("The service refused the listing " + route + " with status " +
                std::to_string(answer->status));
  }
  nlohmann::json decoded;
  if (!answer->body.empty()) {
    try {
      decoded = nlohmann::json::parse(answer->body);
    } catch (const nlohmann::json::exception& e) {
      return Fail(e.what());
    }
  }
  std::vector<nlohmann::json> items;
  if (decoded.is_null()) return items;
  const std::string wrong =
      "The service's answer to " + route + " is not a list of models: " + answer->body;
  if (!decoded.is_array()) return Fail(wrong);
  for (auto& item : decoded) {
    if (!item.is_object()) return Fail(wrong);
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

MasterAPI NewMasterAPI(const User& user) {
  MasterAPI api;
  api.authToken = "Bearer " + user.JWT();
  api.user = &user;
  return api;
}

Result<HttpResponse> MasterAPI::ping() const {
  if (user == nullptr) return Fail("The service cannot be pinged without a session");
  HttpRequest request;
  request.url = MasterAddress + "/ping/" + user->Username();
  request.headers.push_back("Authorization: " + authToken);
  return Perform(request);
}

Result<std::string> MasterAPI::GetRepoURL(const std::string& user, const std::string& name) const {
  auto answer = Send("GET", "/url/code?" + FormEncode({{"name", name}, {"user", user}}));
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
  const std::string query = FormEncode({{"cloud", "gcloud"},
                                        {"name", name},
                                        {"path", CleanSlashPath(commit + "/" + relpath)},
                                        {"user", user},
                                        {"verb", verb}});
  auto answer = Send("GET", "/url/data?" + query);
  if (!answer) return std::unexpected(answer.error());
  nlohmann::json decoded = nlohmann::json::object();
  if (!answer->body.empty()) {
    try {
      decoded = nlohmann::json::parse(answer->body);
    } catch (const nlohmann::json::exception&) {
      return Fail("Cannot parse JSON. " + answer->body);
    }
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
      MasterAddress + ModelPath(user, name, tag) + "/log?follow=" + (follow ? "true" : "false");
  request.connect_timeout_s = 30;
  request.keepalive_s = 3600;
  request.timeout_s = 3600;
  // Each chunk reaches the console as soon as it arrives: a followed log is read live.
  request.on_body = [out](std::string_view chunk) {
    if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) return false;
    return std::fflush(out) == 0;
  };
  auto answer = Perform(request);
  if (!answer) return std::unexpected(answer.error());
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
  nlohmann::json body = {{"commit", commit}, {"metadata", metadataText}, {"spec", specText}};
  std::string encoded;
  try {
    encoded = body.dump();
  } catch (const nlohmann::json::exception& e) {  // text that is not UTF-8
    return Fail(std::string("Cannot encode the model record: ") + e.what());
  }
  return Send("PUT", ModelPath(user, name, tag), std::move(encoded));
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

Result<std::vector<nlohmann::json>> MasterAPI::ListModelTags(const std::string& userId,
                                                             const std::string& modelName) const {
  // A tag list the service refuses reads as empty: the push takes that for "no such model".
  return ListAt("/users/" + userId + "/models/" + modelName, false);
}

Result<std::vector<nlohmann::json>> MasterAPI::ListModels(const std::string& user) const {
  // Unlike the tags, a refused listing of all models is an error: "no models yet" would hide it.
  return ListAt("/users/" + user + "/models", true);
}

}  // namespace nimbo
