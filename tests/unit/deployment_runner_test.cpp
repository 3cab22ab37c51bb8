// The deployment runner with a stand-in driver (a small Python program that behaves as each test
// asks): statuses, log lines, the readiness check, the stops, and no process or folder left.
#include "deployments/deployment_runner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "deployments/driver_socket.h"
#include "deployments/process_records.h"
#include "deployments/process_table.h"
#include "deployments/readiness_probe.h"
#include "deployments/sandbox_host.h"
#include "git_helpers.h"
#include "test_support.h"
#include "util/file_descriptor.h"
#include "util/process.h"

namespace nimbo::emulator {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing::Git;
using testing::ReadFile;
using testing::WriteFile;

// The stand-in driver: run as the python driver is (--json SPEC), handed its listening socket at
// descriptor 3 (LISTEN_FDS, LISTEN_PID); the spec's entrypoint says how it behaves. It records what
// it was given in CODE_ROOT/driver.json. What it starts names CODE_ROOT in its command line, as
// the driver does, so that the tests find every process of the deployment in the process table.
constexpr const char* kStandIn = R"PY(#!/usr/bin/env python3
import http.server, json, os, resource, socket, subprocess, sys, time
args = dict(zip(sys.argv[1::2], sys.argv[2::2]))
spec = json.loads(args["--json"])
behaviour = spec["entrypoint"]
root = spec["code_root"]
handed = os.environ.get("LISTEN_FDS") == "1" and os.environ.get("LISTEN_PID") == str(os.getpid())
helper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(600)", root])
record = {"handed": handed, "descriptors": sorted(int(fd) for fd in os.listdir("/proc/self/fd")),
          "cwd": os.getcwd(), "argv": sys.argv[1:],
          "environment": dict(os.environ),
          "memory_limit": resource.getrlimit(resource.RLIMIT_AS)[0],
          "process_limit": resource.getrlimit(resource.RLIMIT_NPROC)[0],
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

server = http.server.HTTPServer(None, Handler, bind_and_activate=False)
server.socket.close()
server.socket = socket.socket(fileno=3)
server.serve_forever()
)PY";

const std::string kModelFile =
    "image: nimbo/python3\ninput_space:\n  text: str\noutput_space:\n  label: str\n"
    "resources:\n  cpu: \"1\"\n  memory: 512Mi\nsetup: []\nwork_path: .\n"
    "main:\n  type: python\n  entrypoint: ";

// The live processes whose command line names text (zombies, which have ended, aside).
std::vector<std::string> ProcessesNaming(const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(entry.path().string() + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || stat.substr(close + 2, 1) == "Z") continue;
    std::string command = ReadFile(entry.path().string() + "/cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    if (command.find(text) != std::string::npos) found.push_back(name + ": " + command);
  }
  return found;
}

// Whether every process naming text has ended within limit: each is held by its process
// descriptor and waited for, until none is left.
bool NoneNamingWithin(const std::string& text, milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (std::vector<std::string> left; !(left = ProcessesNaming(text)).empty();) {
    for (const std::string& process : left) {
      // "PID: command"
      Result<ProcessDescriptor> held = ProcessDescriptor::Open(std::stoi(process));
      if (!held) continue;  // ended meanwhile
      const auto rest = std::chrono::ceil<milliseconds>(until - std::chrono::steady_clock::now());
      if (!held->WaitEndedFor(std::max(rest, milliseconds(0)))) return false;
    }
  }
  return true;
}

// Each test with the drivers in their sandboxes (true) and, where it says so, without (false,
// --no-sandbox).
class DeploymentRunnerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Most of what a deployment does is the same without a sandbox: those tests run once.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    const bool bothWays = test.starts_with("LiveUntilTornDown/") ||
                          test.starts_with("EndingBeforeAnsweringFails/") ||
                          test.starts_with("ADriverThatIgnoresSigtermIsKilled/") ||
                          test.starts_with("StopAllEndsEverythingQuietly/");
    if (!Sandboxed() && !bothWays) GTEST_SKIP() << "the same as in a sandbox";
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

  bool Sandboxed() const { return GetParam(); }

  RunnerSettings Settings(milliseconds startLimit = milliseconds(20000)) {
    RunnerSettings settings;
    settings.root = root;
    settings.runtime = dir.path() + "/runtime";
    settings.drivers.python = standIn;
    if (Sandboxed()) {
      // The test's folder stands for the state directory: hidden, but for the stand-in.
      auto sandbox = PrepareSandbox(dir.path(), settings.drivers);
      EXPECT_TRUE(sandbox) << sandbox.error().message;
      if (sandbox) settings.sandbox = *std::move(sandbox);
    }
    settings.startLimit = startLimit;
    settings.stopGrace = milliseconds(1000);
    settings.events.status = [this](const ModelKey& key, DeploymentStatus status) {
      std::lock_guard lock(mu);
      statuses.push_back(key.name + " " + std::string(StatusText(status)));
      changed.notify_all();
    };
    settings.events.logLine = [this](const ModelKey& key, std::string_view line) {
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

  // Waits until the statuses reported are `want`; fails the test when they are not within a minute.
  void ExpectStatuses(const std::vector<std::string>& want) {
    std::unique_lock lock(mu);
    changed.wait_for(lock, std::chrono::seconds(60),
                     [&] { return statuses.size() >= want.size(); });
    EXPECT_EQ(statuses, want) << log;
  }

  void WaitForLog(const std::string& text) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return log.find(text) != std::string::npos; }))
        << "no \"" << text << "\" in:\n"
        << log;
  }

  std::string Log() {
    std::lock_guard lock(mu);
    return log;
  }

  std::string Folder(const std::string& name = "m") const {
    return root + "/alice/" + name + "/latest";
  }

  // The stand-in drivers running: their processes, not the sandboxes around them.
  std::size_t StandInsRunning() const {
    std::size_t count = 0;
    for (const std::string& process : ProcessesNaming(standIn + " --json")) {
      if (process.find("--ro-bind") == std::string::npos) ++count;
    }
    return count;
  }

  nlohmann::json Recorded(const std::string& name = "m") {
    const std::string file = root + "/alice/" + name + "/latest/driver.json";
    for (int i = 0; i < 1000 && !fs::exists(file); ++i) ::usleep(10000);
    return nlohmann::json::parse(ReadFile(file));
  }

  testing::TempDir dir;
  std::string commit, assets, standIn, root;
  const ModelKey key{"alice", "m", "latest"};
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> statuses;
  std::string log;
};

TEST_P(DeploymentRunnerTest, LiveUntilTornDown) {
  testing::ScopedEnv secret("NIMBO_TEST_EMULATOR_SECRET", "not for models");
  DeploymentRunner runner(Settings());
  ASSERT_TRUE(runner.Deploy(key, Source("answer")));
  ExpectStatuses({"m DEPLOYING", "m LIVE"});
  const nlohmann::json recorded = Recorded();
  const auto socket = runner.LiveSocket(key);
  ASSERT_TRUE(socket);
  EXPECT_EQ(*socket, dir.path() + "/runtime/0.sock");
  EXPECT_TRUE(recorded["handed"]) << recorded;  // the socket, at 3, with LISTEN_PID its own
  // The standard streams, the socket, and the one that listed them: nothing of bwrap's or ours.
  EXPECT_EQ(recorded["descriptors"].size(), 5u) << recorded["descriptors"];
  EXPECT_EQ(recorded["argv"][0], "--json");  // no port
  EXPECT_EQ(recorded["cwd"], Folder());
  EXPECT_EQ(recorded["memory_limit"], 512 * 1024 * 1024);
  const nlohmann::json& environment = recorded["environment"];
  EXPECT_EQ(environment["PYTHONUNBUFFERED"], "1");
  EXPECT_EQ(environment["MALLOC_ARENA_MAX"], "2");
  if (Sandboxed()) {
    // Nothing of the emulator's environment: only what a driver needs.
    EXPECT_FALSE(environment.contains("NIMBO_TEST_EMULATOR_SECRET")) << environment;
    EXPECT_EQ(environment["HOME"], "/tmp");
    EXPECT_EQ(environment["LANG"], "C.UTF-8");
    for (const auto& [name, value] : environment.items()) {
      EXPECT_TRUE(
          (std::set<std::string>{"PATH", "HOME", "LANG", "PYTHONUNBUFFERED", "MALLOC_ARENA_MAX",
                                 "LISTEN_FDS", "LISTEN_PID", "PWD", "LC_CTYPE"}
               .contains(name)))
          << name;
    }
    if (ProcessCapHolds()) {
      EXPECT_EQ(recorded["process_limit"], 256);
    }
  } else {
    EXPECT_EQ(environment["NIMBO_TEST_EMULATOR_SECRET"], "not for models");
  }
  // The commit's code and the commit's uploads, side by side.
  EXPECT_EQ(recorded["files"], nlohmann::json({"serve.py", "weights.bin"}));
  const nlohmann::json spec = nlohmann::json::parse(recorded["argv"][1].get<std::string>());
  EXPECT_EQ(spec["code_root"], Folder());
  EXPECT_EQ(spec["asset_root"], Folder());
  WaitForLog("m| stand-in: a line written in two pieces\n");
  const std::string log = Log();
  for (const std::string& line :
       {"m| nimbo-emulator: deploying commit " + commit + " of alice/m:latest\n",
        std::string("m| nimbo-emulator: placed 1 asset file (10 bytes)\n"),
        std::string("m| nimbo-emulator: memory 512Mi: each process of the ") +
            (Sandboxed() ? "deployment" : "driver") + " may map at most 536870912 bytes\n",
        std::string("m| nimbo-emulator: cpu 1: recorded, not enforced\n"),
        "m| nimbo-emulator: starting " + standIn + (Sandboxed() ? " in its sandbox" : "") + "\n",
        std::string("m| stand-in: started answer\n"),
        std::string("m| nimbo-emulator: the driver answers\n")}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << " not in:\n" << log;
  }
  EXPECT_EQ(log.find("running without a sandbox") == std::string::npos, Sandboxed()) << log;
  EXPECT_TRUE(fs::exists(dir.path() + "/runtime/0.record"));

  EXPECT_TRUE(runner.Teardown(key));
  ExpectStatuses({"m DEPLOYING", "m LIVE", "m INACTIVE"});
  // The driver and what it started are gone, and so is every folder of the deployment, its
  // socket and its record.
  EXPECT_TRUE(NoneNamingWithin(Folder(), milliseconds(5000)))
      << ::testing::PrintToString(ProcessesNaming(Folder()));
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_TRUE(fs::is_empty(dir.path() + "/runtime"));
  EXPECT_FALSE(runner.LiveSocket(key));
  EXPECT_NE(Log().find("m| nimbo-emulator: stopped the driver (killed by signal 15 (SIGTERM))\n"),
            std::string::npos)
      << Log();
  EXPECT_FALSE(runner.Teardown(key));  // nothing runs any more: nothing more to report
}

TEST_P(DeploymentRunnerTest, EndingBeforeAnsweringFails) {
  DeploymentRunner runner(Settings());
  ASSERT_TRUE(runner.Deploy(key, Source("exit")));
  ExpectStatuses({"m DEPLOYING", "m FAILED"});
  const std::string log = Log();
  const std::size_t said = log.find("m| stand-in: started exit\n");
  const std::size_t reason =
      log.find("m| nimbo-emulator: the driver ended (exit status 3) before it answered\n");
  EXPECT_NE(said, std::string::npos) << log;
  EXPECT_NE(reason, std::string::npos) << log;
  EXPECT_LT(said, reason) << log;
  // What it started went with it; the folder stays for a look until the teardown.
  EXPECT_TRUE(NoneNamingWithin(Folder(), milliseconds(5000)));
  EXPECT_TRUE(fs::exists(Folder() + "/serve.py"));
  EXPECT_TRUE(runner.Teardown(key));
  ExpectStatuses({"m DEPLOYING", "m FAILED", "m INACTIVE"});
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_P(DeploymentRunnerTest, NoAnswerWithinTheStartLimitFails) {
  // Long enough for the stand-in to start and record itself on a loaded machine (python took
  // over 5 s at a load of 12).
  DeploymentRunner runner(Settings(milliseconds(15000)));
  ASSERT_TRUE(runner.Deploy(key, Source("silent")));
  Recorded();
  ExpectStatuses({"m DEPLOYING", "m FAILED"});
  WaitForLog("m| nimbo-emulator: stopped the driver (killed by signal 15 (SIGTERM))\n");
  EXPECT_NE(Log().find("m| nimbo-emulator: the driver did not answer within 15 s; stopping it\n"),
            std::string::npos)
      << Log();
  EXPECT_TRUE(NoneNamingWithin(Folder(), milliseconds(5000)));
}

// The http driver answers 503 until the model's own server listens: that is no answer yet.
TEST_P(DeploymentRunnerTest, Answer503IsNotYetLive) {
  DeploymentRunner runner(Settings());
  ASSERT_TRUE(runner.Deploy(key, Source("slow")));
  ExpectStatuses({"m DEPLOYING", "m LIVE"});
  WaitForLog("stand-in: answered 200\n");
  EXPECT_NE(Log().find("stand-in: answered 503\n"), std::string::npos) << Log();
}

TEST_P(DeploymentRunnerTest, EndingAfterLiveFails) {
  DeploymentRunner runner(Settings());
  ASSERT_TRUE(runner.Deploy(key, Source("die")));
  ExpectStatuses({"m DEPLOYING", "m LIVE", "m FAILED"});
  WaitForLog("m| nimbo-emulator: the driver ended (exit status 4)\n");
  EXPECT_FALSE(runner.LiveSocket(key));
  EXPECT_TRUE(NoneNamingWithin(Folder(), milliseconds(5000)));
}

TEST_P(DeploymentRunnerTest, ADriverThatIgnoresSigtermIsKilled) {
  DeploymentRunner runner(Settings());
  ASSERT_TRUE(runner.Deploy(key, Source("stubborn")));
  ExpectStatuses({"m DEPLOYING", "m LIVE"});
  EXPECT_TRUE(runner.Teardown(key));
  ExpectStatuses({"m DEPLOYING", "m LIVE", "m INACTIVE"});
  EXPECT_NE(Log().find("m| nimbo-emulator: stopped the driver (killed by signal 9 (SIGKILL))\n"),
            std::string::npos)
      << Log();
  EXPECT_TRUE(NoneNamingWithin(Folder(), milliseconds(5000)));
}

// A new deployment of a key replaces the one that runs: the old one reports nothing more.
TEST_P(DeploymentRunnerTest, DeployingAgainReplaces) {
  DeploymentRunner runner(Settings());
  ASSERT_TRUE(runner.Deploy(key, Source("answer")));
  ExpectStatuses({"m DEPLOYING", "m LIVE"});
  ASSERT_TRUE(runner.Deploy(key, Source("slow")));
  ExpectStatuses({"m DEPLOYING", "m LIVE", "m DEPLOYING", "m LIVE"});
  EXPECT_EQ(StandInsRunning(), 1u) << ::testing::PrintToString(ProcessesNaming(standIn));
  EXPECT_EQ(Recorded()["argv"][1].get<std::string>().find("answer"), std::string::npos);
  EXPECT_NE(Log().find("stand-in: started slow\n"), std::string::npos);
  EXPECT_EQ(*runner.LiveSocket(key), dir.path() + "/runtime/1.sock");
}

// DEPLOYING is reported before Deploy returns, even while the deployment it replaces takes its
// grace period to stop: a service that sets the status from the reports never shows the old
// deployment's LIVE after a new deploy was accepted.
TEST_P(DeploymentRunnerTest, DeployingIsReportedBeforeDeployReturns) {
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

TEST_P(DeploymentRunnerTest, WhatCannotBeDeployedFails) {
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

TEST_P(DeploymentRunnerTest, AMissingDriverProgramFails) {
  RunnerSettings settings = Settings();
  settings.drivers.python = dir.path() + "/no-such-driver";
  DeploymentRunner runner(std::move(settings));
  ASSERT_TRUE(runner.Deploy(key, Source("answer")));
  ExpectStatuses({"m DEPLOYING", "m FAILED"});
  WaitForLog("m| nimbo-emulator: cannot start the driver: exec: \"" + dir.path() +
             "/no-such-driver\": no such file or directory\n");
}

TEST_P(DeploymentRunnerTest, KeysMustNameFolders) {
  DeploymentRunner runner(Settings());
  for (const ModelKey& bad : std::vector<ModelKey>{{"alice", "..", "latest"},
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
TEST_P(DeploymentRunnerTest, StopAllEndsEverythingQuietly) {
  DeploymentRunner runner(Settings());
  ASSERT_TRUE(runner.Deploy(key, Source("answer")));
  ASSERT_TRUE(runner.Deploy({"alice", "other", "latest"}, Source("stubborn")));
  {
    std::unique_lock lock(mu);
    changed.wait_for(lock, std::chrono::seconds(20), [&] { return statuses.size() >= 4; });
  }
  runner.StopAll();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(statuses.size(), 4u) << log;
  }
  EXPECT_EQ(ProcessesNaming(root), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_FALSE(runner.Deploy(key, Source("answer")));
}

// No sandbox can be made, and none was waived: each deployment fails, saying why, and nothing
// runs.
TEST_P(DeploymentRunnerTest, ARefusalFailsEveryDeployment) {
  RunnerSettings settings = Settings();
  settings.sandbox.reset();
  settings.refusal = "no sandbox here";
  DeploymentRunner runner(std::move(settings));
  ASSERT_TRUE(runner.Deploy(key, Source("answer")));
  ExpectStatuses({"m DEPLOYING", "m FAILED"});
  WaitForLog("m| nimbo-emulator: cannot deploy: no sandbox here\n");
  EXPECT_EQ(StandInsRunning(), 0u);
}

// What an emulator killed with SIGKILL could leave running, named by its records, is ended when
// the next runner starts (and said in that deployment's log); a record whose process id another
// process has taken since ends nothing.
TEST_P(DeploymentRunnerTest, LeftoversOfAnEarlierRunAreEnded) {
  const std::string runtime = dir.path() + "/runtime";
  fs::create_directories(runtime);
  ChildOptions ownGroup;
  ownGroup.ownProcessGroup = true;
  auto left = ChildProcess::Start({"sleep", "600"}, ownGroup);
  ASSERT_TRUE(left) << left.error().message;
  auto other = ChildProcess::Start({"sleep", "600"});
  ASSERT_TRUE(other) << other.error().message;
  const auto facts = ReadProcessFacts(left->pid());
  ASSERT_TRUE(facts);
  ASSERT_TRUE(WriteProcessRecord(
      runtime + "/0.record",
      {{"alice", "m", "latest"}, left->pid(), true, facts->startTicks, BootId(), ""}));
  // The same id, started at another time (a minute earlier): another process took it over.
  const auto otherFacts = ReadProcessFacts(other->pid());
  ASSERT_TRUE(otherFacts);
  ASSERT_TRUE(WriteProcessRecord(runtime + "/1.record", {{"alice", "n", "latest"},
                                                         other->pid(),
                                                         false,
                                                         otherFacts->startTicks - 6000,
                                                         BootId(),
                                                         ""}));
  WriteFile(runtime + "/0.sock", "");  // a socket left behind
  WriteFile(runtime + "/2.record", "{not json");
  const pid_t leftPid = left->pid();
  DeploymentRunner runner(Settings());
  EXPECT_EQ(DescribeWaitStatus(left->Wait()), "killed by signal 9 (SIGKILL)");
  EXPECT_FALSE(other->Ended());
  EXPECT_TRUE(fs::is_empty(runtime));
  EXPECT_EQ(Log(),
            "m| nimbo-emulator: ended the processes of this deployment that an earlier run "
            "of the emulator left running (process " +
                std::to_string(leftPid) + ")\n");
}

TEST_P(DeploymentRunnerTest, TeardownRemovesWhatAKilledEmulatorLeft) {
  fs::create_directories(root + "/alice/m/latest/stale");
  DeploymentRunner runner(Settings());
  EXPECT_FALSE(runner.Teardown(key));
  EXPECT_TRUE(fs::is_empty(root));
}

INSTANTIATE_TEST_SUITE_P(InSandboxAndWithout, DeploymentRunnerTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Sandboxed" : "NoSandbox";
                         });

// A Unix socket that answers each connection with the next of `answers` (and then closes it),
// on a thread of its own, until the answers are used up.
class UnixAnswers {
 public:
  UnixAnswers(std::string path, std::vector<std::string> answers)
      : socket_(*ListenAtUnixPath(path)), thread_([this, answers] {
          for (const std::string& answer : answers) {
            FileDescriptor connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) return;
            char request[1024];
            [[maybe_unused]] ssize_t n = ::read(connection.get(), request, sizeof request);
            [[maybe_unused]] ssize_t m = ::write(connection.get(), answer.data(), answer.size());
          }
        }) {}
  ~UnixAnswers() { thread_.join(); }

 private:
  FileDescriptor socket_;
  std::thread thread_;
};

TEST(ReadinessProbe, AnswersAndRefusals) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/driver.sock";
  UnixAnswers server(path, {"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n",
                            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"});
  auto run = [](ReadinessProbe& probe) {
    ReadinessProbe::State state = probe.Begin();
    for (int i = 0; i < 500 && state == ReadinessProbe::State::kWaiting; ++i) {
      pollfd fd{probe.fd(), probe.events(), 0};
      ::poll(&fd, 1, 10);
      if (fd.revents != 0) state = probe.Advance(fd.revents);
    }
    return state;
  };
  ReadinessProbe probe(path);
  EXPECT_EQ(run(probe), ReadinessProbe::State::kIdle);      // 503: not yet
  EXPECT_EQ(run(probe), ReadinessProbe::State::kAnswered);  // any other answer is one
  ReadinessProbe nobody(dir.path() + "/nothing.sock");
  EXPECT_EQ(run(nobody), ReadinessProbe::State::kIdle);
}

// A driver that takes the connection and never answers: each attempt is given up at its limit,
// and another follows after the interval.
TEST(AnswerCheck, AnAttemptWithoutAnswerIsGivenUp) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/silent.sock";
  // Connections wait in the backlog, unanswered.
  Result<FileDescriptor> silent = ListenAtUnixPath(path);
  ASSERT_TRUE(silent) << silent.error().message;

  AnswerCheck check(path, milliseconds(30), milliseconds(100));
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

// A socket path too long for a socket address is reached through the folder's descriptor, which
// this process keeps open.
TEST(UnixSocketPath, ALongFolderIsReachedThroughItsDescriptor) {
  testing::TempDir dir;
  const std::string folder = dir.path() + "/" + std::string(100, 'f');
  fs::create_directories(folder);
  EXPECT_EQ(UnixSocketPath(dir.path(), 7, "0.sock"), dir.path() + "/0.sock");
  const FileDescriptor opened(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const std::string path = UnixSocketPath(folder, opened.get(), "0.sock");
  EXPECT_EQ(path, "/proc/self/fd/" + std::to_string(opened.get()) + "/0.sock");
  Result<FileDescriptor> listening = ListenAtUnixPath(path);
  ASSERT_TRUE(listening) << listening.error().message;
  EXPECT_TRUE(fs::exists(folder + "/0.sock"));
}

}  // namespace
}  // namespace nimbo::emulator
