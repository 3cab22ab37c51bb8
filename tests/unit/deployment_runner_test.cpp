// The deployment runner with a stand-in driver (a small Python program that behaves as each test
// asks): statuses, log lines, the readiness check, the stops, and no process or folder left.
#include "deployments/deployment_runner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "deployments/readiness_probe.h"
#include "git_helpers.h"
#include "test_support.h"
#include "util/file_descriptor.h"

namespace nimbo::emulator {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::Git;
using testing::ReadFile;
using testing::WriteFile;

// The stand-in driver: run as the python driver is (--port PORT --json SPEC); the spec's
// entrypoint says how it behaves. It records what it was given in CODE_ROOT/driver.json.
constexpr const char* kStandIn = R"PY(#!/usr/bin/env python3
import http.server, json, os, resource, subprocess, sys, time
args = dict(zip(sys.argv[1::2], sys.argv[2::2]))
spec = json.loads(args["--json"])
port = int(args["--port"])
behaviour = spec["entrypoint"]
root = spec["code_root"]
helper = subprocess.Popen(["sleep", "600"])  # something it started, in its process group
record = {"pid": os.getpid(), "helper": helper.pid, "cwd": os.getcwd(), "argv": sys.argv[1:],
          "host": os.environ.get("NIMBO_DRIVER_HOST"),
          "unbuffered": os.environ.get("PYTHONUNBUFFERED"),
          "data_limit": resource.getrlimit(resource.RLIMIT_DATA)[0],
          "files": sorted(os.listdir(root))}
with open(os.path.join(root, "driver.json.tmp"), "w") as f:
    json.dump(record, f)
os.rename(os.path.join(root, "driver.json.tmp"), os.path.join(root, "driver.json"))
print("stand-in: started", behaviour)
sys.stderr.write("stand-in: a line written in two ")
sys.stderr.flush()
time.sleep(0.05)
sys.stderr.write("pieces\n")
if behaviour == "exit":
    sys.exit(3)
if behaviour == "silent":
    time.sleep(600)
if behaviour == "stubborn":
    import signal
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
started = time.monotonic()

class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        busy = behaviour == "slow" and time.monotonic() < started + 1
        print("stand-in: answered", 503 if busy else 200)
        self.send_response(503 if busy else 200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")
        if behaviour == "die" and not busy:
            threading_exit()
    def log_message(self, *a):
        pass

def threading_exit():
    import threading
    threading.Timer(0.5, lambda: os._exit(4)).start()

http.server.HTTPServer(("127.0.0.1", port), Handler).serve_forever()
)PY";

const std::string kModelFile =
    "image: nimbo/python3\ninput_space:\n  text: str\noutput_space:\n  label: str\n"
    "resources:\n  cpu: \"1\"\n  memory: 512Mi\nsetup: []\nwork_path: .\n"
    "main:\n  type: python\n  entrypoint: ";

bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";  // a zombie has ended
}

bool GoneWithin(pid_t pid, milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!ProcessGone(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    ::usleep(20000);
  }
  return true;
}

class DeploymentRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string tree = testing::NewWorkingTree(dir.path());
    WriteFile(tree + "/serve.py", "def predict(x): return x\n");
    Git(tree, {"add", "-A"});
    Git(tree, {"commit", "-q", "-m", "model"});
    Git(dir.path(), {"clone", "-q", "--bare", tree, dir.path() + "/repo.git"});
    commit = Git(tree, {"rev-parse", "HEAD"});
    commit.pop_back();
    assets = dir.path() + "/objects/alice/m/" + commit;
    fs::create_directories(assets);
    WriteFile(assets + "/weights.bin", "0123456789");
    standIn = dir.path() + "/stand-in-driver";
    WriteFile(standIn, kStandIn);
    ASSERT_EQ(::chmod(standIn.c_str(), 0755), 0);
    root = dir.path() + "/deployments";
  }

  RunnerSettings Settings(milliseconds startLimit = milliseconds(20000)) {
    RunnerSettings settings;
    settings.root = root;
    settings.drivers.python = standIn;
    settings.startLimit = startLimit;
    settings.stopGrace = milliseconds(1000);
    settings.events.status = [this](const DeploymentKey& key, DeploymentStatus status) {
      std::lock_guard lock(mu);
      statuses.push_back(key.name + " " + std::string(StatusText(status)));
      changed.notify_all();
    };
    settings.events.logLine = [this](const DeploymentKey& key, std::string_view line) {
      std::lock_guard lock(mu);
      EXPECT_TRUE(line.ends_with('\n'));
      log += key.name + "| " + std::string(line);
      changed.notify_all();
    };
    return settings;
  }

  DeploymentSource Source(const std::string& behaviour) {
    return {dir.path() + "/repo.git", commit, kModelFile + behaviour + "\n", assets};
  }

  // Waits until the statuses reported are `want`; fails the test when they are not within 20 s.
  void ExpectStatuses(const std::vector<std::string>& want) {
    std::unique_lock lock(mu);
    changed.wait_for(lock, std::chrono::seconds(20),
                     [&] { return statuses.size() >= want.size(); });
    EXPECT_EQ(statuses, want) << log;
  }

  void WaitForLog(const std::string& text) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(20),
                                 [&] { return log.find(text) != std::string::npos; }))
        << "no \"" << text << "\" in:\n"
        << log;
  }

  std::string Log() {
    std::lock_guard lock(mu);
    return log;
  }

  nlohmann::json Recorded(const std::string& name = "m") {
    const std::string file = root + "/alice/" + name + "/latest/driver.json";
    for (int i = 0; i < 1000 && !fs::exists(file); ++i) ::usleep(10000);
    return nlohmann::json::parse(ReadFile(file));
  }

  testing::TempDir dir;
  std::string commit, assets, standIn, root;
  const DeploymentKey key{"alice", "m", "latest"};
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> statuses;
  std::string log;
};

TEST_F(DeploymentRunnerTest, LiveUntilTornDown) {
  DeploymentRunner runner(Settings());
  ASSERT_TRUE(runner.Deploy(key, Source("answer")));
  ExpectStatuses({"m DEPLOYING", "m LIVE"});
  const nlohmann::json recorded = Recorded();
  const auto port = runner.LivePort(key);
  ASSERT_TRUE(port);
  EXPECT_EQ(recorded["argv"][0], "--port");
  EXPECT_EQ(recorded["argv"][1], std::to_string(*port));
  EXPECT_EQ(recorded["cwd"], root + "/alice/m/latest");
  EXPECT_EQ(recorded["host"], "127.0.0.1");
  EXPECT_EQ(recorded["unbuffered"], "1");
  EXPECT_EQ(recorded["data_limit"], 512 * 1024 * 1024);
  // The commit's code and the commit's uploads, side by side.
  EXPECT_EQ(recorded["files"], nlohmann::json({"serve.py", "weights.bin"}));
  const nlohmann::json spec = nlohmann::json::parse(recorded["argv"][3].get<std::string>());
  EXPECT_EQ(spec["code_root"], root + "/alice/m/latest");
  EXPECT_EQ(spec["asset_root"], root + "/alice/m/latest");
  WaitForLog("m| stand-in: a line written in two pieces\n");
  const std::string log = Log();
  for (const std::string& line :
       {"m| nimbo-emulator: deploying commit " + commit + " of alice/m:latest\n",
        std::string("m| nimbo-emulator: placed 1 asset file (10 bytes)\n"),
        std::string("m| nimbo-emulator: memory 512Mi: each process of the driver may allocate at "
                    "most 536870912 bytes of data\n"),
        std::string("m| nimbo-emulator: cpu 1: recorded, not enforced\n"),
        "m| nimbo-emulator: starting " + standIn + " on port " + std::to_string(*port) + "\n",
        std::string("m| stand-in: started answer\n"),
        "m| nimbo-emulator: the driver answers on port " + std::to_string(*port) + "\n"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " not in:\n" << log;
  }

  EXPECT_TRUE(runner.Teardown(key));
  ExpectStatuses({"m DEPLOYING", "m LIVE", "m INACTIVE"});
  // The driver and what it started are gone, and so is every folder of the deployment.
  EXPECT_TRUE(ProcessGone(recorded["pid"].get<pid_t>()));
  EXPECT_TRUE(GoneWithin(recorded["helper"].get<pid_t>(), milliseconds(5000)));
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_FALSE(runner.LivePort(key));
  EXPECT_NE(Log().find("m| nimbo-emulator: stopped the driver (killed by signal 15 (SIGTERM))\n"),
            std::string::npos)
      << Log();
  EXPECT_FALSE(runner.Teardown(key));  // nothing runs any more: nothing more to report
}

TEST_F(DeploymentRunnerTest, EndingBeforeAnsweringFails) {
  DeploymentRunner runner(Settings());
  ASSERT_TRUE(runner.Deploy(key, Source("exit")));
  ExpectStatuses({"m DEPLOYING", "m FAILED"});
  const nlohmann::json recorded = Recorded();
  EXPECT_TRUE(GoneWithin(recorded["helper"].get<pid_t>(), milliseconds(5000)));
  const std::string log = Log();
  const std::size_t said = log.find("m| stand-in: started exit\n");
  const std::size_t reason =
      log.find("m| nimbo-emulator: the driver ended (exit status 3) before it answered on port ");
  EXPECT_NE(said, std::string::npos) << log;
  EXPECT_NE(reason, std::string::npos) << log;
  EXPECT_LT(said, reason) << log;
  // The folder stays for a look until the teardown.
  EXPECT_TRUE(fs::exists(root + "/alice/m/latest/serve.py"));
  EXPECT_TRUE(runner.Teardown(key));
  ExpectStatuses({"m DEPLOYING", "m FAILED", "m INACTIVE"});
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(DeploymentRunnerTest, NoAnswerWithinTheStartLimitFails) {
  DeploymentRunner runner(Settings(milliseconds(5000)));
  ASSERT_TRUE(runner.Deploy(key, Source("silent")));
  const nlohmann::json recorded = Recorded();
  ExpectStatuses({"m DEPLOYING", "m FAILED"});
  WaitForLog("m| nimbo-emulator: stopped the driver (killed by signal 15 (SIGTERM))\n");
  EXPECT_NE(Log().find("m| nimbo-emulator: the driver did not answer on port "), std::string::npos);
  EXPECT_NE(Log().find(" within 5 s; stopping it\n"), std::string::npos) << Log();
  EXPECT_TRUE(ProcessGone(recorded["pid"].get<pid_t>()));
  EXPECT_TRUE(GoneWithin(recorded["helper"].get<pid_t>(), milliseconds(5000)));
}

// The http driver answers 503 until the model's own server listens: that is no answer yet.
TEST_F(DeploymentRunnerTest, Answer503IsNotYetLive) {
  DeploymentRunner runner(Settings());
  ASSERT_TRUE(runner.Deploy(key, Source("slow")));
  ExpectStatuses({"m DEPLOYING", "m LIVE"});
  WaitForLog("stand-in: answered 200\n");
  EXPECT_NE(Log().find("stand-in: answered 503\n"), std::string::npos) << Log();
}

TEST_F(DeploymentRunnerTest, EndingAfterLiveFails) {
  DeploymentRunner runner(Settings());
  ASSERT_TRUE(runner.Deploy(key, Source("die")));
  ExpectStatuses({"m DEPLOYING", "m LIVE", "m FAILED"});
  WaitForLog("m| nimbo-emulator: the driver ended (exit status 4)\n");
  EXPECT_FALSE(runner.LivePort(key));
}

TEST_F(DeploymentRunnerTest, ADriverThatIgnoresSigtermIsKilled) {
  DeploymentRunner runner(Settings());
  ASSERT_TRUE(runner.Deploy(key, Source("stubborn")));
  ExpectStatuses({"m DEPLOYING", "m LIVE"});
  const nlohmann::json recorded = Recorded();
  EXPECT_TRUE(runner.Teardown(key));
  ExpectStatuses({"m DEPLOYING", "m LIVE", "m INACTIVE"});
  EXPECT_NE(Log().find("m| nimbo-emulator: stopped the driver (killed by signal 9 (SIGKILL))\n"),
            std::string::npos)
      << Log();
  EXPECT_TRUE(ProcessGone(recorded["pid"].get<pid_t>()));
}

// A new deployment of a key replaces the one that runs: the old one reports nothing more.
TEST_F(DeploymentRunnerTest, DeployingAgainReplaces) {
  DeploymentRunner runner(Settings());
  ASSERT_TRUE(runner.Deploy(key, Source("answer")));
  ExpectStatuses({"m DEPLOYING", "m LIVE"});
  const pid_t first = Recorded()["pid"];
  ASSERT_TRUE(runner.Deploy(key, Source("slow")));
  ExpectStatuses({"m DEPLOYING", "m LIVE", "m DEPLOYING", "m LIVE"});
  EXPECT_TRUE(ProcessGone(first));
  EXPECT_NE(Recorded()["pid"], first);
  EXPECT_NE(Log().find("stand-in: started slow\n"), std::string::npos);
}

// DEPLOYING is reported before Deploy returns, even while the deployment it replaces takes its
// grace period to stop: a service that sets the status from the reports never shows the old
// deployment's LIVE after a new deploy was accepted.
TEST_F(DeploymentRunnerTest, DeployingIsReportedBeforeDeployReturns) {
  DeploymentRunner runner(Settings());
  ASSERT_TRUE(runner.Deploy(key, Source("stubborn")));
  ExpectStatuses({"m DEPLOYING", "m LIVE"});
  ASSERT_TRUE(runner.Deploy(key, Source("answer")));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(statuses, (std::vector<std::string>{"m DEPLOYING", "m LIVE", "m DEPLOYING"}));
  }
  ExpectStatuses({"m DEPLOYING", "m LIVE", "m DEPLOYING", "m LIVE"});
}

TEST_F(DeploymentRunnerTest, WhatCannotBeDeployedFails) {
  struct Case {
    std::string name;
    DeploymentSource source;
    std::string reason;
  };
  const std::string unknown(40, 'b');
  std::vector<Case> cases = {
      {"nocommit", Source("answer"),
       "cannot deploy: the model's repository " + dir.path() + "/repo.git has no commit " +
           unknown},
      {"custom", Source("answer"), "cannot deploy: Unknown driver type custom"},
      {"outside", Source("answer"),
       "cannot deploy: the stored work_path \"..\" is not a directory inside the model's code"},
  };
  cases[0].source.commit = unknown;
  cases[1].source.modelFile = "main:\n  type: custom\n";
  cases[2].source.modelFile = kModelFile + "answer\n";
  cases[2].source.modelFile.replace(cases[2].source.modelFile.find("work_path: ."), 12,
                                    "work_path: ..");
  DeploymentRunner runner(Settings());
  for (const Case& c : cases) {
    ASSERT_TRUE(runner.Deploy({"alice", c.name, "latest"}, c.source));
    WaitForLog(c.name + "| nimbo-emulator: " + c.reason + "\n");
  }
  // Each deployment reports in order; the three run side by side.
  std::unique_lock lock(mu);
  changed.wait_for(lock, std::chrono::seconds(20), [&] { return statuses.size() >= 6; });
  for (const Case& c : cases) {
    std::vector<std::string> own;
    std::copy_if(statuses.begin(), statuses.end(), std::back_inserter(own),
                 [&](const std::string& s) { return s.starts_with(c.name + " "); });
    EXPECT_EQ(own, (std::vector<std::string>{c.name + " DEPLOYING", c.name + " FAILED"}));
  }
}

TEST_F(DeploymentRunnerTest, AMissingDriverProgramFails) {
  RunnerSettings settings = Settings();
  settings.drivers.python = dir.path() + "/no-such-driver";
  DeploymentRunner runner(std::move(settings));
  ASSERT_TRUE(runner.Deploy(key, Source("answer")));
  ExpectStatuses({"m DEPLOYING", "m FAILED"});
  WaitForLog("m| nimbo-emulator: cannot start the driver: exec: \"" + dir.path() +
             "/no-such-driver\": no such file or directory\n");
}

TEST_F(DeploymentRunnerTest, KeysMustNameFolders) {
  DeploymentRunner runner(Settings());
  for (const DeploymentKey& bad : std::vector<DeploymentKey>{{"alice", "..", "latest"},
                                                             {"al/ice", "m", "latest"},
                                                             {"alice", "m", ""},
                                                             {"alice", "m", "."}}) {
    auto deployed = runner.Deploy(bad, Source("answer"));
    ASSERT_FALSE(deployed);
    EXPECT_NE(deployed.error().message.find("must each be a plain name"), std::string::npos);
    EXPECT_FALSE(runner.Teardown(bad));
  }
  EXPECT_FALSE(fs::exists(root));
}

// The emulator stops: every driver ends, no status changes (a restart deploys again what was
// LIVE), no folder stays, and nothing more can be deployed.
TEST_F(DeploymentRunnerTest, StopAllEndsEverythingQuietly) {
  DeploymentRunner runner(Settings());
  ASSERT_TRUE(runner.Deploy(key, Source("answer")));
  ASSERT_TRUE(runner.Deploy({"alice", "other", "latest"}, Source("stubborn")));
  {
    std::unique_lock lock(mu);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return statuses.size() >= 4; });
  }
  const pid_t first = Recorded()["pid"];
  const pid_t second = Recorded("other")["pid"];
  runner.StopAll();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(statuses.size(), 4u) << log;
  }
  EXPECT_TRUE(ProcessGone(first));
  EXPECT_TRUE(ProcessGone(second));
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_FALSE(runner.Deploy(key, Source("answer")));
}

TEST_F(DeploymentRunnerTest, TeardownRemovesWhatAKilledEmulatorLeft) {
  fs::create_directories(root + "/alice/m/latest/stale");
  DeploymentRunner runner(Settings());
  EXPECT_FALSE(runner.Teardown(key));
  EXPECT_TRUE(fs::is_empty(root));
}

TEST(ReadinessProbe, AnswersAndRefusals) {
  testing::FakeServer server;
  int calls = 0;
  server.server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.status = ++calls == 1 ? 503 : 404;
  });
  server.Start();
  auto run = [](ReadinessProbe& probe) {
    ReadinessProbe::State state = probe.Begin();
    for (int i = 0; i < 500 && state == ReadinessProbe::State::kWaiting; ++i) {
      pollfd fd{probe.fd(), probe.events(), 0};
      ::poll(&fd, 1, 10);
      if (fd.revents != 0) state = probe.Advance(fd.revents);
    }
    return state;
  };
  ReadinessProbe probe(static_cast<unsigned short>(server.port()));
  EXPECT_EQ(run(probe), ReadinessProbe::State::kIdle);      // 503: not yet
  EXPECT_EQ(run(probe), ReadinessProbe::State::kAnswered);  // any other answer is one
  ReadinessProbe nobody(static_cast<unsigned short>(testing::UnusedPort()));
  EXPECT_EQ(run(nobody), ReadinessProbe::State::kIdle);
}

// A driver that takes the connection and never answers: each attempt is given up at its limit,
// and another follows after the interval.
TEST(AnswerCheck, AnAttemptWithoutAnswerIsGivenUp) {
  FileDescriptor silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent.get(), 8), 0);  // connections wait in the backlog, unanswered
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);

  AnswerCheck check(ntohs(address.sin_port), milliseconds(30), milliseconds(100));
  const auto start = AnswerCheck::Clock::now();
  EXPECT_FALSE(check.Tick(start));
  ASSERT_GE(check.PollEntry().fd, 0);  // the attempt waits for an answer
  EXPECT_EQ(check.Next(), start + milliseconds(100));
  EXPECT_FALSE(check.Tick(start + milliseconds(100)));  // given up
  EXPECT_EQ(check.PollEntry().fd, -1);
  EXPECT_EQ(check.Next(), start + milliseconds(130));
  EXPECT_FALSE(check.Tick(start + milliseconds(130)));  // the next attempt
  EXPECT_GE(check.PollEntry().fd, 0);
  check.Stop();
  EXPECT_EQ(check.PollEntry().fd, -1);
  EXPECT_EQ(check.Next(), AnswerCheck::Clock::time_point::max());
}

}  // namespace
}  // namespace nimbo::emulator
