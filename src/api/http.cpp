#include "api/http.h"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <tuple>

#include "util/build_settings.h"
#include "util/run_time_settings.h"

namespace nimbo {

namespace {

// libcurl's global state is set up once, before the first request, and torn down at exit.
struct CurlGlobal {
  CURLcode code;
  CurlGlobal() : code(curl_global_init(CURL_GLOBAL_DEFAULT)) {}
  ~CurlGlobal() {
    if (code == CURLE_OK) curl_global_cleanup();
  }
};

bool EnsureCurlGlobal() {
  static CurlGlobal global;
  return global.code == CURLE_OK;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

bool Append(HeaderList& list, const std::string& header) {
  curl_slist* grown = curl_slist_append(list.get(), header.c_str());
  if (grown == nullptr) return false;
  list.release();
  list.reset(grown);
  return true;
}

// What the callbacks see while one transfer runs.
struct Transfer {
  CURL* handle;
  const HttpRequest* request;
  HttpResponse* response;
  bool tooLarge = false;
  bool streamed = false;  // on_body has taken bytes: the transfer can no longer be repeated
};

std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->request->on_body) {
    // libcurl hands over bodies of the final answer only, after all of its headers.
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) {
      t->streamed = true;
      return t->request->on_body(std::string_view(data, n)) ? n : 0;
    }
  }
  if (t->response->body.size() + n > kMaxCollectedBody) {
    t->tooLarge = true;
    return 0;
  }
  t->response->body.append(data, n);
  return n;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // Each response of a redirect chain starts with its status line: keep the last one's headers.
  if (line.starts_with("HTTP/")) {
    t->response->headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->response->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

std::size_t OnRead(char* buf, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::size_t got = t->request->read_body(buf, n);
  return got > n ? CURL_READFUNC_ABORT : got;
}

// "GET" -> "Get", as the transport errors name the request.
std::string MethodWord(const std::string& method) {
  std::string word;
  for (std::size_t i = 0; i < method.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(method[i]);
    word += static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return word;
}

constexpr long kMaxRedirects = 30;

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Sets the options of one handle and keeps the first that libcurl refuses. An option that does
// not apply would weaken the request without a word (no protocol limits on a libcurl older than
// 7.85, the system's CAs instead of the user's bundle, no time limit), so the request fails
// instead, naming the option.
class HandleOptions {
 public:
  explicit HandleOptions(CURL* handle) : handle_(handle) {}

  template <class T>
  void Set(CURLoption option, T value, const char* name) {
    if (refused_) return;
    if (CURLcode rc = curl_easy_setopt(handle_, option, value); rc != CURLE_OK) {
      refused_ = std::string("cannot set ") + name + " on libcurl " +
                 curl_version_info(CURLVERSION_NOW)->version + ": " + curl_easy_strerror(rc);
    }
  }
  const std::optional<std::string>& refused() const { return refused_; }

 private:
  CURL* handle_;
  std::optional<std::string> refused_;
};

// The option's own name goes into the error.
#define SET_OPTION(options, option, value) (options).Set(option, value, #option)

// What one attempt of a request came to: the result, and whether it may be repeated and why.
struct Attempt {
  Result<HttpResponse> result;
  bool retryable = false;
  std::string reason{};  // why it failed, for the retry notice
  std::optional<std::chrono::seconds> retryAfter{};
};

// Transport failures after which the same request may well succeed: the connection was refused,
// broken or closed without an answer. Time limits already cost their wait, and a name or TLS
// failure will not go away in seconds.
bool IsRetriedTransportFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

std::optional<std::chrono::seconds> RetryAfterOf(const HttpResponse& response) {
  for (const auto& [name, value] : response.headers) {
    if (curl_strequal(name.c_str(), "Retry-After")) {
      return ParseRetryAfter(value, std::time(nullptr));
    }
  }
  return std::nullopt;
}

// The request's own headers; a request with a body adds an empty Expect: without it libcurl would
// wait a second for a "100 Continue" that many servers never send. Empty when out of memory.
std::optional<HeaderList> HeadersOf(const HttpRequest& request) {
  HeaderList headers;
  for (const auto& header : request.headers) {
    if (!Append(headers, header)) return std::nullopt;
  }
  if ((request.read_body || request.body) && !Append(headers, "Expect:")) return std::nullopt;
  return headers;
}

// Sets every option of one transfer; the first that libcurl refuses is the error.
Result<> SetOptions(CURL* h, const HttpRequest& request, Transfer& transfer, char* errbuf,
                    curl_slist* headers) {
  static const std::string kAgent = std::string("nimbo/") + settings::kVersion;
  HandleOptions options(h);
  SET_OPTION(options, CURLOPT_ERRORBUFFER, errbuf);
  SET_OPTION(options, CURLOPT_URL, request.url.c_str());
  SET_OPTION(options, CURLOPT_NOSIGNAL, 1L);
  SET_OPTION(options, CURLOPT_PROTOCOLS_STR, "http,https");
  SET_OPTION(options, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  SET_OPTION(options, CURLOPT_FOLLOWLOCATION, request.redirects == Redirects::kFollow ? 1L : 0L);
  SET_OPTION(options, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Credentials stay with the host they were meant for when a redirect leaves it.
  SET_OPTION(options, CURLOPT_UNRESTRICTED_AUTH, 0L);
  SET_OPTION(options, CURLOPT_USERAGENT, kAgent.c_str());
  // libcurl does not read these itself; curl the program does, and users expect the same here.
  if (!request.ca_file.empty()) {
    SET_OPTION(options, CURLOPT_CAINFO, request.ca_file.c_str());
  } else if (const auto ca = NonEmptySetting(RunTimeSetting::kSslCertFile)) {
    SET_OPTION(options, CURLOPT_CAINFO, ca->c_str());  // libcurl keeps a copy
  } else if (const auto bundle = NonEmptySetting(RunTimeSetting::kCurlCaBundle)) {
    SET_OPTION(options, CURLOPT_CAINFO, bundle->c_str());
  }
  SET_OPTION(options, CURLOPT_WRITEFUNCTION, OnWrite);
  SET_OPTION(options, CURLOPT_WRITEDATA, &transfer);
  SET_OPTION(options, CURLOPT_HEADERFUNCTION, OnHeader);
  SET_OPTION(options, CURLOPT_HEADERDATA, &transfer);

  if (request.read_body) {
    // A body of unknown length goes chunked.
    SET_OPTION(options, CURLOPT_UPLOAD, 1L);
    SET_OPTION(options, CURLOPT_READFUNCTION, OnRead);
    SET_OPTION(options, CURLOPT_READDATA, &transfer);
    if (request.upload_buffer_size > 0) {
      SET_OPTION(options, CURLOPT_UPLOAD_BUFFERSIZE, request.upload_buffer_size);
    }
    if (request.method != "PUT") {
      SET_OPTION(options, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else if (request.body) {
    SET_OPTION(options, CURLOPT_POSTFIELDS, request.body->data());
    SET_OPTION(options, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    if (request.method != "POST") {
      SET_OPTION(options, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else if (request.method == "GET") {
    SET_OPTION(options, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    SET_OPTION(options, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    SET_OPTION(options, CURLOPT_POSTFIELDS, "");
    SET_OPTION(options, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  } else {
    SET_OPTION(options, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (headers != nullptr) SET_OPTION(options, CURLOPT_HTTPHEADER, headers);

  if (request.basic_user) {
    SET_OPTION(options, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    SET_OPTION(options, CURLOPT_USERNAME, request.basic_user->c_str());
    SET_OPTION(options, CURLOPT_PASSWORD,
               request.basic_password ? request.basic_password->c_str() : "");
  }
  if (request.connect_timeout_s > 0) {
    SET_OPTION(options, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_s);
  }
  if (request.timeout_s > 0) SET_OPTION(options, CURLOPT_TIMEOUT, request.timeout_s);
  if (request.idle_timeout_s > 0) {
    SET_OPTION(options, CURLOPT_LOW_SPEED_LIMIT, 1L);
    SET_OPTION(options, CURLOPT_LOW_SPEED_TIME, request.idle_timeout_s);
  }
  if (request.keepalive_s > 0) {
    SET_OPTION(options, CURLOPT_TCP_KEEPALIVE, 1L);
    SET_OPTION(options, CURLOPT_TCP_KEEPIDLE, request.keepalive_s);
    SET_OPTION(options, CURLOPT_TCP_KEEPINTVL, request.keepalive_s);
  }
  if (options.refused()) return Fail(*options.refused());
  return {};
}

Attempt PerformOnce(const HttpRequest& request, const std::string& what) {
  if (!EnsureCurlGlobal()) return {Fail(what + "cannot initialise libcurl")};
  EasyHandle easy(curl_easy_init());
  if (!easy) return {Fail(what + "cannot create a libcurl handle")};
  CURL* h = easy.get();

  HttpResponse response;
  Transfer transfer{h, &request, &response};
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::optional<HeaderList> headers = HeadersOf(request);
  if (!headers) return {Fail(what + "out of memory")};
  if (auto set = SetOptions(h, request, transfer, errbuf, headers->get()); !set) {
    return {Fail(what + set.error().message)};
  }

  const std::optional<UrlOrigin> origin = OriginOf(request.url);
  for (long hops = 0;; ++hops) {
    CURLcode rc = curl_easy_perform(h);
    if (transfer.tooLarge) {
      return {Fail(what + "the answer is larger than " + std::to_string(kMaxCollectedBody >> 20) +
                   " MiB")};
    }
    if (rc != CURLE_OK) {
      std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      if (rc == CURLE_OPERATION_TIMEDOUT && text.starts_with("Operation too slow")) {
        text = "the server sent nothing for " + std::to_string(request.idle_timeout_s) + " seconds";
      }
      const bool retryable = IsRetriedTransportFailure(rc) && !transfer.streamed;
      return {Fail(what + text), retryable, text};
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    if (request.redirects != Redirects::kSameOrigin || !IsRedirect(response.status)) break;
    // Only a bodiless request is followed by hand: the same request again, at the new place.
    char* next = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr || request.body || request.read_body || !origin ||
        OriginOf(next) != origin) {
      break;
    }
    if (hops == kMaxRedirects) return {Fail(what + "Maximum (30) redirects followed")};
    const std::string location = next;
    if (curl_easy_setopt(h, CURLOPT_URL, location.c_str()) != CURLE_OK) {
      return {Fail(what + "cannot follow the redirect to " + location)};
    }
    response = HttpResponse{};
  }
  if (IsRetriedStatus(response.status) && !transfer.streamed) {
    Attempt attempt{{}, true, RetriedStatusText(response.status), RetryAfterOf(response)};
    attempt.result = std::move(response);
    return attempt;
  }
  return {std::move(response)};
}

// A fraction in [0, 1) for the jitter of a retry's wait.
double Jitter() {
  thread_local std::minstd_rand random(std::random_device{}());
  return std::uniform_real_distribution<double>(0.0, 1.0)(random);
}

}  // namespace

std::optional<UrlOrigin> OriginOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  UrlOrigin origin;
  for (auto [part, out, flags] :
       {std::tuple{CURLUPART_SCHEME, &origin.scheme, 0u},
        std::tuple{CURLUPART_HOST, &origin.host, 0u},
        std::tuple{CURLUPART_PORT, &origin.port, static_cast<unsigned>(CURLU_DEFAULT_PORT)}}) {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), part, &text, flags) != CURLUE_OK) return std::nullopt;
    *out = text;
    curl_free(text);
  }
  for (std::string* text : {&origin.scheme, &origin.host}) {
    for (char& c : *text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return origin;
}

Result<HttpResponse> Perform(const HttpRequest& request) {
  const std::string what = MethodWord(request.method) + " \"" + request.url + "\": ";
  const RetryPolicy& policy = request.retry;
  // A streamed body can be sent again only from its start.
  const int retries = request.read_body && !request.restart_body ? 0 : policy.retries;
  for (int retry = 1;; ++retry) {
    Attempt attempt = PerformOnce(request, what);
    if (!attempt.retryable || retry > retries) return std::move(attempt.result);
    const auto wait = RetryWait(policy, retry, attempt.retryAfter, Jitter());
    if (!wait) return std::move(attempt.result);
    if (policy.notify) {
      policy.notify(
          RetryNotice(request.method, request.url, *wait, retry, retries, attempt.reason));
    }
    // The body starts again at once, so that its progress shows what is still to be sent.
    if (request.restart_body) {
      if (auto restarted = request.restart_body(); !restarted) {
        return std::unexpected(restarted.error());
      }
    }
    if (policy.sleep) {
      policy.sleep(*wait);
    } else {
      std::this_thread::sleep_for(*wait);
    }
  }
}

}  // namespace nimbo
