/*
 * Gives the unit tests throwaway surroundings: scratch files, temporary environment values, an
 * emulator child process and two local servers. The classes acquire their resource before a test
 * uses it and release it in the destructor, so leaving the scope is the whole cleanup. The
 * emulator is driven over HTTP at the address read from its first output line, and the scripted
 * server answers from its own thread. Most failures are recorded as test failures instead of
 * thrown, so an object can exist without a usable address.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace nimbo::testing {

TempDir::TempDir() {
  std::string base = std::filesystem::temp_directory_path().string() + "/nimbo-unit-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, NUL-terminated buffer.
  std::vector<char> name(base.begin(), base.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) std::abort();
  path_ = name.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing out of the
  // destructor.
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before the change because setenv or unsetenv may invalidate the
  // pointer from getenv. An empty old_ means the variable was unset, and the destructor then
  // unsets it again.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

void AppendFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

namespace {

std::string EmulatorBinary() {
  // An override that is set but empty counts as unset.
  if (const char* bin = std::getenv("NIMBO_EMULATOR_BIN"); bin != nullptr && bin[0] != '\0') {
    return bin;
  }
  char self[PATH_MAX] = {0};
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::string dir =
      n > 0 ? std::filesystem::path(std::string(self, n)).parent_path().string() : ".";
  return dir + "/nimbo-emulator";
}

}  // namespace

EmulatorProcess::EmulatorProcess() {
  int out[2];
  if (::pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string bin = EmulatorBinary();
  // argv points into these strings, so they must stay alive and unmoved until the spawn. Port 0
  // leaves the choice of port open; the start line tells which one it became.
  std::vector<std::string> args = {
      bin,      "--host",          "127.0.0.1",         "--port",      "0",
      "--user", "alice",           "--token",           "alice-token", "--delay-ms",
      "0",      "--test-controls", "--fake-deployments"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv.data(), environ);
  // The parent gives up its write end next; while it held one, the read loop below would never see
  // end of file if the child exited before printing a newline.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    ADD_FAILURE() << "cannot start " << bin;
    return;
  }
  // Stored before the start line is checked, so the destructor stops the child even if no address
  // is found.
  pid_ = pid;
  // The start line names the port: "... listening on http://127.0.0.1:PORT\n".
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  auto at = line.find("http://");
  if (at == std::string::npos) {
    ADD_FAILURE() << "emulator did not start: " << line;
    return;
  }
  url_ = line.substr(at);
}

EmulatorProcess::~EmulatorProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

nlohmann::json EmulatorProcess::Requests() const {
  httplib::Client client(url_);
  auto res = client.Get("/_emulator/requests");
  if (!res || res->status != 200) {
    ADD_FAILURE() << "cannot read the request record";
    return nlohmann::json::array();
  }
  return nlohmann::json::parse(res->body);
}

void EmulatorProcess::ClearRequests() const {
  httplib::Client client(url_);
  auto res = client.Delete("/_emulator/requests");
  EXPECT_TRUE(res && res->status == 200);
}

void EmulatorProcess::Control(const std::string& route, const nlohmann::json& body) const {
  httplib::Client client(url_);
  auto res = client.Post(("/_emulator/" + route).c_str(), body.dump(), "application/json");
  // Returns on a failed connection, so the next line never dereferences an empty result.
  ASSERT_TRUE(res) << route;
  EXPECT_EQ(res->status, 200) << route << ": " << res->body;
}

nlohmann::json EmulatorProcess::StorageUploads() const {
  httplib::Client client(url_);
  auto res = client.Get("/_emulator/storage/uploads");
  if (!res || res->status != 200) {
    ADD_FAILURE() << "cannot read the storage's upload record";
    return nlohmann::json::array();
  }
  return nlohmann::json::parse(res->body);
}

void EmulatorProcess::ClearStorageUploads() const {
  httplib::Client client(url_);
  auto res = client.Delete("/_emulator/storage/uploads");
  EXPECT_TRUE(res && res->status == 200);
}

std::optional<std::string> EmulatorProcess::StoredObject(const std::string& object) const {
  httplib::Client client(url_);
  auto res = client.Get("/_emulator/storage/object", {{"path", object}}, httplib::Headers{});
  if (!res) {
    ADD_FAILURE() << "cannot reach the storage";
    return std::nullopt;
  }
  // A missing object is an ordinary answer and does not fail the test, unlike a failed connection.
  if (res->status == 404) return std::nullopt;
  EXPECT_EQ(res->status, 200) << res->body;
  return res->body;
}

FakeServer::FakeServer() = default;

FakeServer::~FakeServer() {
  // Stopping makes listen_after_bind return, without which the join would wait forever.
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

void FakeServer::Start() {
  // Binding on the calling thread sets port_ before the server thread exists; the loop below then
  // holds the caller until the server is running.
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::yield();
}

ScriptedServer::ScriptedServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener_, 16) != 0) {
    ADD_FAILURE() << "ScriptedServer cannot listen";
    return;
  }
  socklen_t len = sizeof(addr);
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  // The bind asked for port 0, so the real number comes from getsockname.
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

ScriptedServer::~ScriptedServer() {
  // Set before the shutdown so the woken thread finds it. held_ needs no lock because it is read
  // here only after the join.
  stopping_ = true;
  // Wakes the accept of the serving thread.
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  for (int fd : held_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

void ScriptedServer::Serve() {
  // With the script {"A", kSilent}, connection 0 gets "A", connection 1 is held open, and
  // connection 2 onwards is dropped.
  for (std::size_t next = 0; !stopping_; ++next) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    ++accepted_;
    std::string head;
    char buffer[4096];
    // The head may arrive in pieces, so the search covers all bytes so far. A client that closes
    // early ends the wait but still uses up its reply.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      head.append(buffer, static_cast<std::size_t>(got));
    }
    const std::string& reply = next < replies_.size() ? replies_[next] : kDrop;
    if (reply == kSilent) {
      held_.push_back(fd);
      continue;
    }
    if (reply != kDrop) {
      for (std::size_t sent = 0; sent < reply.size();) {
        // send may take only part of the reply, hence the loop; MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that would end the test process.
        ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
  }
}

std::string MaskConnectTime(std::string text) {
  const std::string before = " after ";
  for (auto at = text.find(before); at != std::string::npos; at = text.find(before, at + 1)) {
    auto digits = at + before.size();
    auto end = digits;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    // Both digits and " ms" are required: " after 12 ms" becomes " after N ms", while " after 3
    // tries" stays.
    if (end > digits && text.compare(end, 3, " ms") == 0) text.replace(digits, end - digits, "N");
  }
  return text;
}

int UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace nimbo::testing
