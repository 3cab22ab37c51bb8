// The emulator's servers take requests from whatever reaches their ports (beyond loopback with
// --host). Each input is the bytes of one connection from a loopback client, read, routed and
// answered by cpp-httplib's own request handling, in process, one request after another, with
// every route mounted as the emulator mounts it (control routes included: --test-controls):
//
//   first byte even: the REST API's listener (the REST routes and the asset storage);
//   first byte odd:  the identity provider's listener (its routes, served over HTTPS for real).
//
// The state is fresh for every input: a database in memory with users alice (password "pw",
// token "alice-token") and bob ("bob-token"), no stored object, nothing armed by a control route.
// The identity provider's registration is client "client" with secret "secret".
//
// A storage upload's signature cannot be guessed: a request line "PUT /storage/USER/NAME/PATH?sign
// HTTP/1.1" is given a signed URL for that object before it is sent. Inputs that ask for a slow
// storage link (bytes_per_s) are left out: such an upload waits for its time by design.
//
// With NIMBO_FUZZ_SHOW_ANSWERS set, the answers are printed on standard error (to see what an
// input from the corpus reaches: build-fuzz/emulator_routes_fuzzer INPUT).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <httplib.h>

#include "common/store.h"
#include "fuzz_support.h"
#include "identity/identity_service.h"
#include "rest/delayed_deployments.h"
#include "rest/rest_service.h"
#include "serve/routes.h"
#include "storage/storage_service.h"
#include "util/encoding.h"

namespace {

using namespace nimbo::emulator;

// Requests read from one input at most: enough for a set-up and a few requests after it.
constexpr int kMostRequests = 16;
// How often the server may ask whether the client still reads one answer before the client has
// gone: a followed log streams until then (and waits 20 ms for more between rounds).
constexpr int kMostWritableChecks = 4;

[[noreturn]] void Broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "emulator_routes_fuzzer: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// One connection from a loopback client: the input's bytes in, the answers thrown away.
class InputStream final : public httplib::Stream {
 public:
  /// answers, when given, collects what the server writes.
  InputStream(std::string_view bytes, std::string* answers) : left_(bytes), answers_(answers) {}

  bool is_readable() const override { return !left_.empty(); }
  bool is_writable() const override { return ++writableChecks_ <= kMostWritableChecks; }
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, left_.size());
    std::memcpy(ptr, left_.data(), n);
    left_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (answers_ != nullptr) answers_->append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 8080;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

  bool done() const { return left_.empty(); }
  void StartAnswer() { writableChecks_ = 0; }

 private:
  std::string_view left_;
  std::string* answers_;
  mutable int writableChecks_ = 0;
};

// httplib's request handling, reached without a socket.
class InProcessServer final : public httplib::Server {
 public:
  // A streamed answer is written only while the server is not stopping, which httplib tells by
  // its listening socket: a descriptor of /dev/null stands in for one.
  InProcessServer() : listening_(::open("/dev/null", O_RDONLY | O_CLOEXEC)) {
    if (listening_ < 0) Broken("cannot open /dev/null", std::strerror(errno));
    svr_sock_ = listening_;
  }
  ~InProcessServer() override {
    svr_sock_ = INVALID_SOCKET;
    ::close(listening_);
  }

  void Serve(std::string_view bytes, std::string* answers = nullptr) {
    InputStream stream(bytes, answers);
    bool closed = false;
    for (int i = 0; i < kMostRequests && !stream.done() && !closed; ++i) {
      stream.StartAnswer();
      if (!process_request(stream, false, closed, nullptr)) return;
    }
  }

 private:
  int listening_;
};

std::unique_ptr<Store> FreshStore() {
  // The least scrypt cost: the fuzzer tries how passwords are checked, not how hard they are to
  // guess, and makes two users for every input.
  auto store = Store::Open(":memory:", {.passwordCost = ScryptCost{.log2N = 1, .r = 1, .p = 1}});
  if (!store) Broken("cannot open the store", store.error().message);
  for (const auto& [user, token] : {std::pair{"alice", "alice-token"}, {"bob", "bob-token"}}) {
    if (!(*store)->AddUser(user, "pw", user) || !(*store)->AddToken(user, token)) {
      Broken("cannot add a user", user);
    }
  }
  return *std::move(store);
}

// The REST API's listener. Mounting its routes compiles a regular expression per route, which
// costs more than most requests: the server and its routes are made once, and the state behind
// them is made anew for every input. The REST service and its deployments are constructed again
// in the same place (the routes hold references to them); the storage, whose routes hold it too,
// is emptied and disarmed through its own control routes and folders.
class RestListener {
 public:
  RestListener()
      : root_(fuzz::ScratchFolder() + "/storage"), logRoot_(fuzz::ScratchFolder() + "/logs") {
    auto storage = StorageService::Open(root_);
    if (!storage) Broken("cannot open the storage", storage.error().message);
    storage_ = *std::move(storage);
    RenewRestService();
    rest_->Mount(server_, TestControls::kOn);
    storage_->Mount(server_, TestControls::kOn);
  }

  void Serve(const std::string& input, std::string* answers) {
    Renew();
    server_.Serve(SignUploads(input), answers);
  }

 private:
  void RenewRestService() {
    rest_.reset();
    deployments_.reset();
    logs_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(logRoot_, ignored);
    store_ = FreshStore();
    logs_.emplace(logRoot_, kDefaultLogLimit);
    deployments_.emplace(*store_, std::chrono::milliseconds(0));
    rest_.emplace(*store_, *logs_, *deployments_,
                  [&s = *storage_](const auto&... args) { return s.SignedUrl(args...); });
  }

  void Renew() {
    RenewRestService();
    for (const char* below : {"/objects", "/incoming"}) {
      std::error_code error;
      std::filesystem::remove_all(root_ + below, error);
      std::filesystem::create_directories(root_ + below, error);
      if (error) Broken("cannot empty the storage", root_ + below);
    }
    const std::string reset[] = {
        Request("DELETE", "/_emulator/storage/uploads", ""),
        Request("POST", "/_emulator/storage/fail", R"({"action":"none"})"),
        Request("POST", "/_emulator/storage/config", R"({"url_ttl_s":900,"bytes_per_s":0})"),
    };
    for (const std::string& request : reset) {
      std::string answer;
      server_.Serve(request, &answer);
      if (!answer.starts_with("HTTP/1.1 200 ")) Broken("the storage does not reset", answer);
    }
  }

  static std::string Request(std::string_view method, std::string_view path,
                             std::string_view body) {
    return std::string(method) + " " + std::string(path) +
           " HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }

  // "PUT /storage/RAW?sign HTTP/1.1" lines get a signed target for the object RAW names.
  std::string SignUploads(std::string input) {
    const std::string_view kStart = "PUT /storage/", kMark = "?sign HTTP/1.1\r\n";
    for (std::size_t at = input.find(kStart); at != std::string::npos;
         at = input.find(kStart, at + 1)) {
      const std::size_t mark = input.find(kMark, at);
      if (mark == std::string::npos) break;
      const std::size_t rawStart = at + kStart.size();
      auto object = nimbo::DecodePercent(std::string_view(input).substr(rawStart, mark - rawStart));
      if (!object) continue;
      const std::size_t first = object->find('/');
      const std::size_t second = first == std::string::npos ? first : object->find('/', first + 1);
      if (second == std::string::npos) continue;
      auto url = storage_->SignedUrl("", object->substr(0, first),
                                     object->substr(first + 1, second - first - 1),
                                     object->substr(second + 1), "PUT");
      if (!url) continue;
      // The signed URL is the whole target: it takes the place of "/storage/RAW?sign".
      input.replace(at + 4, mark + 5 - (at + 4), *url);
    }
    return input;
  }

  const std::string root_;
  const std::string logRoot_;
  std::unique_ptr<StorageService> storage_;
  std::unique_ptr<Store> store_;
  std::optional<ModelLogs> logs_;
  std::optional<DelayedDeployments> deployments_;
  std::optional<RestService> rest_;
  InProcessServer server_;
};

IdentityUsers UsersOf(Store& store) {
  return IdentityUsers{
      .find = [&store](const std::string& name) -> std::optional<IdentityUser> {
        auto user = store.FindUser(name);
        if (!user || !*user) return std::nullopt;
        return IdentityUser{(*user)->username, (*user)->nickname};
      },
      .checkPassword =
          [&store](const std::string& name, const std::string& password) {
            auto right = store.CheckPassword(name, password);
            return right && *right;
          },
      .issueToken = [&store](const std::string& name) { return store.IssueToken(name); },
  };
}

// The identity provider's listener, made anew for every input (its routes are few).
void ServeIdentity(const std::string& input, std::string* answers) {
  std::unique_ptr<Store> store = FreshStore();
  IdentityService identity(
      UsersOf(*store),
      IdentityOptions{"client", "secret", "http://auth0.com/oauth/grant-type/password-realm", ""});
  InProcessServer server;
  identity.Mount(server, TestControls::kOn);
  server.Serve(input, answers);
}

}  // namespace

// Every input makes and drops many small objects: a smaller quarantine keeps the freed memory
// in use (a use after free is still caught within the last 16 MiB freed), and freshly allocated
// memory is not filled, which otherwise costs more than the requests themselves.
extern "C" const char* __asan_default_options() {
  return "quarantine_size_mb=16:max_malloc_fill_size=0";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return -1;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (input.find("bytes_per_s") != std::string::npos) return -1;
  static const bool showAnswers = std::getenv("NIMBO_FUZZ_SHOW_ANSWERS") != nullptr;
  std::string answers;
  if (data[0] % 2 == 0) {
    static RestListener rest;
    rest.Serve(input, showAnswers ? &answers : nullptr);
  } else {
    ServeIdentity(input, showAnswers ? &answers : nullptr);
  }
  if (showAnswers) std::fprintf(stderr, "%s\n", answers.c_str());
  return 0;
}
