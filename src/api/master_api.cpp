/*
 * Turns operations on the service into HTTP requests, and the answers into values or errors. Small
 * helpers build the path and query, Send or LogModel fills an HttpRequest, Authorize adds the
 * token, and Perform does the transfer. The free decoding functions then read the body without
 * touching the network. Perform gives back any HTTP status as a response, so the status is judged
 * here, and a ServiceError carries one only for a refusal. The constructors set the client's state
 * and the methods only read it, so the operations need no order among themselves.
 */
#include "api/master_api.h"

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "model/yaml.h"
#include "util/console_line.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/loopback.h"
#include "util/os_error.h"
#include "util/quote.h"
#include "util/slash_path.h"

namespace nimbo {

namespace {

const char* const kJsonType = "Content-Type: application/json";

// The user is encoded before it is joined, so the slashes between the segments stay literal.
std::string ModelsPath(const std::string& user) {
  return "/users/" + EncodePathSegment(user) + "/models";
}

// User "ann", name "net" and tag "v1" give "/users/ann/models/net/v1". Reading, storing, deleting,
// deploying and the teardown share this path and differ in HTTP method or request body.
std::string ModelPath(const std::string& user, const std::string& name, const std::string& tag) {
  return ModelsPath(user) + "/" + EncodePathSegment(name) + "/" + EncodePathSegment(tag);
}

// An answer's body as an error shows it: a page or an endless body is cut, and what could drive
// the terminal is escaped.
std::string Shown(const std::string& body) { return VisibleExcerpt(body, kShownOutsideText); }

// The JSON value of an answer's body; null when the body is empty.
Result<nlohmann::json> AnswerValue(const std::string& body) {
  // A default-constructed json is null: DecodeListing turns that into an empty listing, and
  // DecodeUrlAnswer finds no "url" in it.
  if (body.empty()) return nlohmann::json();
  return ParseJson(body);
}

// The route and the body serve only the error text; the URL itself comes from the parsed answer.
Result<std::string> UrlFrom(const nlohmann::json& answer, const std::string& route,
                            const std::string& body) {
  if (const std::string* url = TextMember(answer, "url")) return *url;
  return Fail("The service's answer to " + route + " holds no URL: " + Shown(body));
}

// A refusal of the service: its body, which says why in the service's own words; a sentence
// naming the status when there is none.
std::unexpected<ServiceError> Refusal(const HttpResponse& answer, const std::string& what) {
  if (!answer.body.empty()) return std::unexpected(ServiceError{Shown(answer.body), answer.status});
  return std::unexpected(
      ServiceError{"The service refused " + what + " with status " + std::to_string(answer.status),
                   answer.status});
}

// refusalStatus stays 0, so IsRefusal() is false. Local failures take this way too, such as a
// record that cannot be encoded or a 200 answer that cannot be decoded.
std::unexpected<ServiceError> NoAnswer(const Error& error) {
  return std::unexpected(ServiceError{error.message});
}

// An answer of 200 means done; any other is the refusal.
ServiceResult<> Accepted(const Result<HttpResponse>& answer, const std::string& what) {
  if (!answer) return NoAnswer(answer.error());
  if (answer->status != 200) return Refusal(*answer, what);
  return {};
}

// This form, such as "net:v1", is for messages only; requests use ModelPath.
std::string ModelId(const std::string& name, const std::string& tag) { return name + ":" + tag; }

}  // namespace

// Looks the member up with find, since operator[] would insert a missing key and cannot be called
// on a const map.
std::string ModelRecord::Status() const {
  auto status = text.find("status");
  return status == text.end() ? std::string() : status->second;
}

Result<std::string> DecodeUrlAnswer(const std::string& route, const std::string& body,
                                    bool firstValueOnly) {
  nlohmann::json decoded;
  if (firstValueOnly) {
    // Only the first JSON value counts; whatever follows it is ignored.
    std::istringstream in(body);
    // The stream operator stops after one complete value, so {"url":"u"} followed by other text
    // still gives "u". It throws on malformed or empty input, and the catch turns that into the
    // Result's error.
    try {
      in >> decoded;
    } catch (const nlohmann::json::exception&) {
      return Fail("Cannot parse JSON. " + Shown(body));
    }
  } else {
    auto parsed = AnswerValue(body);
    if (!parsed) return Fail("Cannot parse JSON. " + Shown(body));
    decoded = *std::move(parsed);
  }
  return UrlFrom(decoded, route, body);
}

ModelRecord DecodeModelRecord(const std::string& body) {
  ModelRecord record;
  // With exceptions off, malformed text gives a discarded value. That is no object either, so the
  // next test covers both cases and returns an empty record.
  const nlohmann::json decoded = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!decoded.is_object()) return record;
  for (const auto& [key, value] : decoded.items()) {
    // The kind is tested first because get<std::string>() throws on anything but a string.
    // {"status":"ready","size":3} is read as "ready" for status and an empty text for size.
    record.text[key] = value.is_string() ? value.get<std::string>() : std::string();
  }
  return record;
}

Result<std::vector<nlohmann::json>> DecodeListing(const std::string& path,
                                                  const std::string& body) {
  auto decoded = AnswerValue(body);
  if (!decoded) return Fail("The service's answer to " + path + " is " + decoded.error().message);
  std::vector<nlohmann::json> items;
  // Covers both an empty body, which AnswerValue reads as null, and a literal null. It must come
  // before the array test, which would refuse them.
  if (decoded->is_null()) return items;
  const std::string wrong =
      "The service's answer to " + path + " is not a list of models: " + Shown(body);
  if (!decoded->is_array()) return Fail(wrong);
  for (auto& item : *decoded) {
    // One item of another kind fails the whole listing; the records gathered so far are dropped,
    // so a caller does not get a partial list.
    if (!item.is_object()) return Fail(wrong);
    items.push_back(std::move(item));
  }
  return items;
}

// authToken_ stays empty, which is how Authorize and ping recognise a client without a session.
MasterAPI::MasterAPI(std::string baseURL, ServiceLimits limits)
    : baseURL_(std::move(baseURL)), limits_(limits) {}

MasterAPI::MasterAPI(std::string baseURL, std::string username, const std::string& identityToken,
                     ServiceLimits limits)
    : baseURL_(std::move(baseURL)),
      username_(std::move(username)),
      authToken_("Bearer " + identityToken),
      limits_(limits) {}

Result<> MasterAPI::CheckTokenDestination(const std::string& url) const {
  const std::optional<UrlOrigin> destination = OriginOf(url);
  if (destination && destination->scheme == "https") return {};
  const std::optional<UrlOrigin> service = OriginOf(baseURL_);
  // A service on this machine (ENV=local names it 0.0.0.0) may name itself by any loopback
  // address: the token then never leaves the machine either.
  const bool serviceIsLocal = service && HostIsThisMachine(service->host);
  if (destination && service && destination->scheme == "http" &&
      (destination->host == service->host ||
       (serviceIsLocal && HostIsThisMachine(destination->host)))) {
    return {};
  }
  return Fail("the session's token is sent over plain http only to the service's own host (" +
              (service ? service->host : baseURL_) + ")" +
              (serviceIsLocal ? " or a loopback address" : "") + ", not to " + url);
}

// Send and LogModel both go through here before Perform. A blank client's request is left as it
// was, with the default redirect rule.
void MasterAPI::Authorize(HttpRequest& request) const {
  if (authToken_.empty()) return;
  request.headers.push_back("Authorization: " + authToken_);
  // The token goes nowhere but to the service that issued it.
  request.redirects = Redirects::kSameOrigin;
}

// Sets up the requests that collect their answer in memory. An error means that no usable response
// came; a status such as 404 is still a value, which the caller has to check.
Result<HttpResponse> MasterAPI::Send(const std::string& method, const std::string& path,
                                     std::optional<std::string> body) const {
  HttpRequest request;
  request.method = method;
  request.url = baseURL_ + path;
  request.connect_timeout_s = limits_.connectSeconds;
  request.idle_timeout_s = limits_.idleSeconds;
  Authorize(request);
  // Tests whether a body was given, not whether it has content: an empty string would still be
  // sent as JSON, while a GET or DELETE without one gets no content type.
  if (body) {
    request.headers.push_back(kJsonType);
    request.body = std::move(body);
  }
  // Reading is safe to repeat; storing, deploying, tearing down and deleting are not.
  if (method == "GET") request.retry = RetryPolicy::SafeToRepeat();
  return Perform(request);
}

// Needs a session because the path holds the username and the answer is about the token. 200 gives
// kSignedIn, 503 gives kServiceUnavailable and 401 gives kNotSignedIn.
Result<PingAnswer> MasterAPI::ping() const {
  if (authToken_.empty()) return Fail("The service cannot be pinged without a session");
  auto answer = Send("GET", "/ping/" + EncodePathSegment(username_));
  if (!answer) return std::unexpected(answer.error());
  if (answer->status == 200) return PingAnswer::kSignedIn;
  // A server error says nothing of the token: the service cannot be used now.
  if (answer->status >= 500 && answer->status <= 599) return PingAnswer::kServiceUnavailable;
  // A redirect to another origin ends up here too, because Authorize makes it the answer instead
  // of following it.
  return PingAnswer::kNotSignedIn;
}

Result<std::string> MasterAPI::UrlAt(const std::string& route, const std::string& query,
                                     bool firstValueOnly) const {
  auto answer = Send("GET", route + "?" + query);
  if (!answer) return std::unexpected(answer.error());
  // Since the status is not consulted, a refusal shows up as a decoding error that quotes the
  // body, unless that body holds a text "url".
  return DecodeUrlAnswer(route, answer->body, firstValueOnly);
}

Result<std::string> MasterAPI::GetRepoURL(const std::string& user, const std::string& name) const {
  return UrlAt("/url/code", EncodeFormFields({{"name", name}, {"user", user}}),
               /*firstValueOnly=*/true);
}

Result<std::string> MasterAPI::GetAssetURL(const std::string& user, const std::string& name,
                                           const std::string& commit, const std::string& relpath,
                                           const std::string& verb) const {
  // Commit and relative path are joined before cleaning, so they travel as one field: "abc" and
  // "w.bin" become the path "abc/w.bin".
  const std::string query = EncodeFormFields({{"cloud", "gcloud"},
                                              {"name", name},
                                              {"path", CleanSlashPath(commit + "/" + relpath)},
                                              {"user", user},
                                              {"verb", verb}});
  return UrlAt("/url/data", query, /*firstValueOnly=*/false);
}

ServiceResult<ModelRecord> MasterAPI::GetModel(const std::string& user, const std::string& name,
                                               const std::string& tag) const {
  auto answer = Send("GET", ModelPath(user, name, tag));
  if (!answer) return NoAnswer(answer.error());
  if (answer->status != 200) return Refusal(*answer, "the model record of " + ModelId(name, tag));
  // Decoding cannot fail: after a 200, a body that is no JSON object still gives a record, just
  // one without members.
  return DecodeModelRecord(answer->body);
}

ServiceResult<> MasterAPI::LogModel(const std::string& user, const std::string& name,
                                    const std::string& tag, std::FILE* out, bool follow) const {
  // Built here rather than by Send, because the body is streamed and the time limits differ. The
  // method stays at its default, GET.
  HttpRequest request;
  request.url =
      baseURL_ + ModelPath(user, name, tag) + "/log?follow=" + (follow ? "true" : "false");
  request.connect_timeout_s = 30;
  request.keepalive_s = 3600;
  // Bounds the whole transfer to 3600 seconds, one hour, even for a followed log. No idle limit is
  // set, so a quiet log is not cut for its silence.
  request.timeout_s = 3600;
  // Sent again only while nothing of the log has been written (the HTTP layer sees to that).
  request.retry = RetryPolicy::SafeToRepeat();
  Authorize(request);
  // Each chunk reaches the console as soon as it arrives: a followed log is read live.
  int writeError = 0;
  // writeError is captured by reference and outlives the transfer, since Perform returns before
  // this function does.
  request.on_body = [out, &writeError](std::string_view chunk) {
    if (std::fwrite(chunk.data(), 1, chunk.size(), out) == chunk.size() && std::fflush(out) == 0) {
      // A log cut off mid-line by a failure or an interrupt gets a line break before what follows.
      if (!chunk.empty()) NoteStdoutLineOpen(chunk.back() != '\n');
      return true;
    }
    // The value must not be 0, because the test after Perform takes a nonzero value as the sign of
    // a failed write; EIO stands in when errno was not set.
    writeError = errno != 0 ? errno : EIO;
    return false;
  };
  auto answer = Perform(request);
  // The transfer ended because the log could not be written, not for anything the service did.
  if (writeError != 0) return NoAnswer(Error{PathError("write", "standard output", writeError)});
  if (!answer) return NoAnswer(answer.error());
  // The body of such an answer did not go through on_body but was collected, so Refusal can quote
  // it.
  if (answer->status < 200 || answer->status > 299) {
    return Refusal(*answer, "the log of " + ModelId(name, tag));
  }
  return {};
}

// Both YAML texts and the JSON are prepared before anything is sent, so a failure to encode leaves
// the stored record untouched.
ServiceResult<> MasterAPI::PutModel(const std::string& user, const std::string& name,
                                    const std::string& tag, const std::string& commit,
                                    const Value* metadata, const Value* spec) const {
  std::string metadataText, specText;
  if (metadata != nullptr) {
    auto text = SaveYAMLToString(*metadata);
    if (!text) return NoAnswer(text.error());
    metadataText = std::move(*text);
  }
  if (spec != nullptr) {
    auto text = SaveYAMLToString(*spec);
    if (!text) return NoAnswer(text.error());
    specText = std::move(*text);
  }
  // The list of key and value pairs becomes a JSON object. The YAML documents go in as strings,
  // not as nested objects: without them, commit "abc" gives
  // {"commit":"abc","metadata":"","spec":""}.
  auto encoded =
      DumpJson(nlohmann::json{{"commit", commit}, {"metadata", metadataText}, {"spec", specText}});
  if (!encoded) {
    return NoAnswer(Error{"Cannot encode the model record: " + encoded.error().message});
  }
  return Accepted(Send("PUT", ModelPath(user, name, tag), *std::move(encoded)),
                  "the model record of " + ModelId(name, tag));
}

ServiceResult<> MasterAPI::DeleteModel(const std::string& user, const std::string& name,
                                       const std::string& tag) const {
  return Accepted(Send("DELETE", ModelPath(user, name, tag)),
                  "the deletion of " + ModelId(name, tag));
}

ServiceResult<> MasterAPI::DeployModel(const std::string& user, const std::string& name,
                                       const std::string& tag) const {
  // Posts to the record's own path; the "action" member is what sets this apart from a teardown.
  // Success means that the request was accepted, not that the deployment has finished.
  return Accepted(Send("POST", ModelPath(user, name, tag), R"({"action":"deploy"})"),
                  "the deployment of " + ModelId(name, tag));
}

ServiceResult<> MasterAPI::TeardownDeployModel(const std::string& user, const std::string& name,
                                               const std::string& tag) const {
  return Accepted(Send("POST", ModelPath(user, name, tag), R"({"action":"teardown"})"),
                  "the teardown of " + ModelId(name, tag));
}

// With refusalIsError false, a 404 gives an empty listing but a 503 is an error; with it true,
// both are errors.
ServiceResult<std::vector<nlohmann::json>> MasterAPI::ListAt(const std::string& path,
                                                             bool refusalIsError) const {
  auto answer = Send("GET", path);
  if (!answer) return NoAnswer(answer.error());
  if (answer->status != 200) {
    // A server error says nothing of the listing: only a refusal reads as empty.
    if (!refusalIsError && answer->status < 500) return std::vector<nlohmann::json>{};
    return Refusal(*answer, "the listing " + path);
  }
  auto listing = DecodeListing(path, answer->body);
  // A malformed listing in a 200 answer is reported without a status, so callers do not mistake it
  // for a refusal.
  if (!listing) return NoAnswer(listing.error());
  return *std::move(listing);
}

ServiceResult<std::vector<nlohmann::json>> MasterAPI::ListModelTags(
    const std::string& userId, const std::string& modelName) const {
  return ListAt(ModelsPath(userId) + "/" + EncodePathSegment(modelName), false);
}

ServiceResult<std::vector<nlohmann::json>> MasterAPI::ListModels(const std::string& user) const {
  return ListAt(ModelsPath(user), true);
}

}  // namespace nimbo
