// Helpers of the unit tests: a private temporary directory, scoped environment variables, the
// emulator binary on a free port, and a small in-process HTTP server for answers the emulator
// never gives.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbo::testing {

/// A fresh directory under $TMPDIR, removed with its contents at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// Sets (or, with nullopt, unsets) an environment variable and restores it at the end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
void AppendFile(const std::string& path, const std::string& text);

/// build/nimbo-emulator (beside the test binary, or $NIMBO_EMULATOR_BIN) on 127.0.0.1 and a free
/// port, user "alice" with token "alice-token", no deploy delay. Stopped at the end of the scope.
class EmulatorProcess {
 public:
  EmulatorProcess();
  ~EmulatorProcess();
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  const std::string& url() const { return url_; }
  /// The requests recorded since the last clear.
  nlohmann::json Requests() const;
  void ClearRequests() const;
  /// POST /_emulator/<route> with a JSON body; fails the test unless answered 200.
  void Control(const std::string& route, const nlohmann::json& body) const;
  /// The uploads the asset storage received since the last clear (GET
  /// /_emulator/storage/uploads), and clearing them.
  nlohmann::json StorageUploads() const;
  void ClearStorageUploads() const;
  /// The bytes stored for USER/MODEL/PATH, or nullopt when there is no such object.
  std::optional<std::string> StoredObject(const std::string& object) const;

 private:
  int pid_ = -1;
  std::string url_;
};

/// A test suite that shares one emulator (started before its first test, stopped after its
/// last): derive from it and use emulator_.
class EmulatorSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emulator_ = new EmulatorProcess(); }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }
  static inline EmulatorProcess* emulator_ = nullptr;
};

/// An in-process HTTP server on 127.0.0.1 and a free port; Handle() registers routes before
/// Start().
class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  httplib::Server& server() { return server_; }
  void Start();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

/// A raw TCP server on 127.0.0.1 and a free port for what an HTTP server library will not do:
/// each connection it accepts, in turn, gets the next scripted reply once the request's head has
/// arrived: raw HTTP bytes (the connection is then closed), kDrop (closed without an answer) or
/// kSilent (held open and never answered, until the server ends). Connections beyond the script
/// are dropped.
class ScriptedServer {
 public:
  static inline const std::string kDrop = "(drop)";
  static inline const std::string kSilent = "(silent)";

  explicit ScriptedServer(std::vector<std::string> replies);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  /// The connections accepted so far.
  int Accepted() const { return accepted_; }

 private:
  void Serve();

  std::vector<std::string> replies_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_ = 0;
  std::atomic<bool> stopping_ = false;
  std::vector<int> held_;  // the silent connections, closed at the end
  std::thread thread_;
};

/// text with the varying part of libcurl's connect error ("after 12 ms") written "after N ms".
std::string MaskConnectTime(std::string text);

/// A TCP port on 127.0.0.1 that nothing listens on (bound, then closed again).
int UnusedPort();

}  // namespace nimbo::testing
