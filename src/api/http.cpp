#include "api/http.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <tuple>

#include "util/build_settings.h"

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
};

std::size_t OnWrite(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t->request->on_body) {
    // libcurl hands over bodies of the final answer only, after all of its headers.
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299) {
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

const char* EnvNotEmpty(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && v[0] != '\0') ? v : nullptr;
}

// The origin of a URL (RFC 6454): scheme, host and port, the port filled in from the scheme.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> OriginOf(const char* url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return {};
  Origin origin;
  for (auto [part, out, flags] :
       {std::tuple{CURLUPART_SCHEME, &origin.scheme, 0u},
        std::tuple{CURLUPART_HOST, &origin.host, 0u},
        std::tuple{CURLUPART_PORT, &origin.port, static_cast<unsigned>(CURLU_DEFAULT_PORT)}}) {
    char* text = nullptr;
    if (curl_url_get(parsed.get(), part, &text, flags) != CURLUE_OK) return {};
    *out = text;
    curl_free(text);
  }
  for (char& c : origin.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

Result<HttpResponse> Perform(const HttpRequest& request) {
  const std::string what = MethodWord(request.method) + " \"" + request.url + "\": ";
  if (!EnsureCurlGlobal()) return Fail(what + "cannot initialise libcurl");
  EasyHandle easy(curl_easy_init());
  if (!easy) return Fail(what + "cannot create a libcurl handle");
  CURL* h = easy.get();

  HttpResponse response;
  Transfer transfer{h, &request, &response};
  char errbuf[CURL_ERROR_SIZE] = {0};
  HeaderList headers;
  for (const auto& header : request.headers) {
    if (!Append(headers, header)) return Fail(what + "out of memory");
  }

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.redirects == Redirects::kFollow ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Credentials stay with the host they were meant for when a redirect leaves it.
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  const std::string agent = std::string("nimbo/") + settings::kVersion;
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  // libcurl does not read these itself; curl the program does, and users expect the same here.
  if (const char* ca = EnvNotEmpty("SSL_CERT_FILE")) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca);
  } else if (const char* bundle = EnvNotEmpty("CURL_CA_BUNDLE")) {
    curl_easy_setopt(h, CURLOPT_CAINFO, bundle);
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

  if (request.read_body) {
    // A body of unknown length goes chunked; without an empty Expect header libcurl would wait a
    // second for a "100 Continue" that many servers never send.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &transfer);
    if (request.upload_buffer_size > 0) {
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, request.upload_buffer_size);
    }
    if (request.method != "PUT") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (!Append(headers, "Expect:")) return Fail(what + "out of memory");
  } else if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    if (request.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (!Append(headers, "Expect:")) return Fail(what + "out of memory");
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  if (request.basic_user) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, request.basic_user->c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD,
                     request.basic_password ? request.basic_password->c_str() : "");
  }
  if (request.connect_timeout_s > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_s);
  }
  if (request.timeout_s > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT, request.timeout_s);
  if (request.keepalive_s > 0) {
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, request.keepalive_s);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, request.keepalive_s);
  }

  const std::optional<Origin> origin = OriginOf(request.url.c_str());
  for (long hops = 0;; ++hops) {
    CURLcode rc = curl_easy_perform(h);
    if (transfer.tooLarge) {
      return Fail(what + "the answer is larger than " + std::to_string(kMaxCollectedBody >> 20) +
                  " MiB");
    }
    if (rc != CURLE_OK) {
      std::string text = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
      return Fail(what + text);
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
    if (hops == kMaxRedirects) return Fail(what + "Maximum (30) redirects followed");
    const std::string location = next;
    curl_easy_setopt(h, CURLOPT_URL, location.c_str());
    response = HttpResponse{};
  }
  return response;
}

}  // namespace nimbo
