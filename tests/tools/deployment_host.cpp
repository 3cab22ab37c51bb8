// A test-only host of the emulator's deployment runner, so the integration tests can run real
// drivers through it without the emulator: commands on standard input, one JSON object a line,
// events on standard output, one JSON object a line. Never installed.
//
//   deployment_host --root DIR [--runtime DIR] [--hide DIR] [--no-sandbox]
//                   [--python-driver P] [--http-driver P] [--start-limit-ms N] [--stop-grace-ms N]
//
// The drivers run in sandboxes (as the emulator makes them, hiding --hide, by default the
// parent of --root, as the emulator hides its state directory) unless --no-sandbox; --runtime
// (default: "runtime" beside --root) holds their sockets. Commands:
// {"op":"deploy","user","name","tag","repository","commit","spec","assets"},
// {"op":"teardown","user","name","tag"} (answers {"event":"teardown","reported":B}),
// {"op":"socket","user","name","tag"} (answers {"event":"socket","socket":PATH or null}). Events:
// {"event":"status","model":"USER/NAME:TAG","status":S}, {"event":"log","model":...,"line":L}.
// The end of standard input, SIGINT or SIGTERM stop every deployment (StopAll), then
// {"event":"stopped"} is written and the host exits with status 0.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "deployments/deployment_runner.h"
#include "util/program_lookup.h"
#include "util/stop_signals.h"

namespace {

using nimbo::emulator::DeploymentRunner;
using nimbo::emulator::DeploymentStatus;
using nimbo::emulator::ModelKey;
using nimbo::emulator::RunnerSettings;

std::mutex outputMutex;

void Emit(const nlohmann::json& event) {
  const std::string line = event.dump() + "\n";
  std::lock_guard lock(outputMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string ModelText(const ModelKey& key) { return key.user + "/" + key.name + ":" + key.tag; }

ModelKey KeyOf(const nlohmann::json& command) {
  return {command.value("user", ""), command.value("name", ""), command.value("tag", "")};
}

void Serve(DeploymentRunner& runner) {
  std::string text;
  while (std::getline(std::cin, text)) {
    const nlohmann::json command = nlohmann::json::parse(text, nullptr, false);
    if (!command.is_object()) {
      Emit({{"event", "error"}, {"error", "not a JSON object: " + text}});
      continue;
    }
    const std::string op = command.value("op", "");
    const ModelKey key = KeyOf(command);
    if (op == "deploy") {
      auto deployed =
          runner.Deploy(key, {command.value("repository", ""), command.value("commit", ""),
                              command.value("spec", ""), command.value("assets", "")});
      if (!deployed) Emit({{"event", "error"}, {"error", deployed.error().message}});
    } else if (op == "teardown") {
      Emit({{"event", "teardown"}, {"reported", runner.Teardown(key)}});
    } else if (op == "socket") {
      const auto socket = runner.LiveSocket(key);
      Emit({{"event", "socket"}, {"socket", socket ? nlohmann::json(*socket) : nlohmann::json()}});
    } else {
      Emit({{"event", "error"}, {"error", "unknown op: " + op}});
    }
  }
  ::kill(::getpid(), SIGTERM);
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so only the wait below takes them.
  nimbo::Result<nimbo::StopSignalReader> stop =
      nimbo::StopSignalReader::Open(nimbo::StopSignalReader::AtEnd::kKeepBlocked);
  if (!stop) {
    std::fprintf(stderr, "%s\n", stop.error().message.c_str());
    return 1;
  }

  RunnerSettings settings;
  std::string hide;
  bool sandbox = true;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--no-sandbox") {
      sandbox = false;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "deployment_host: %s needs a value\n", option.c_str());
      return 2;
    }
    const std::string value = argv[++i];
    if (option == "--root") {
      settings.root = value;
    } else if (option == "--runtime") {
      settings.runtime = value;
    } else if (option == "--hide") {
      hide = value;
    } else if (option == "--python-driver") {
      settings.drivers.python = value;
    } else if (option == "--http-driver") {
      settings.drivers.http = value;
    } else if (option == "--start-limit-ms") {
      settings.startLimit = std::chrono::milliseconds(std::stoll(value));
    } else if (option == "--stop-grace-ms") {
      settings.stopGrace = std::chrono::milliseconds(std::stoll(value));
    } else {
      std::fprintf(stderr, "deployment_host: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  // As the emulator finds them: on PATH, links resolved.
  for (std::string* program : {&settings.drivers.python, &settings.drivers.http}) {
    const std::string found =
        program->find('/') == std::string::npos ? nimbo::FindOnPath(*program) : *program;
    std::error_code ec;
    if (!found.empty()) *program = std::filesystem::weakly_canonical(found, ec).string();
  }
  const std::filesystem::path root = std::filesystem::absolute(settings.root);
  if (settings.runtime.empty()) settings.runtime = (root.parent_path() / "runtime").string();
  if (hide.empty()) hide = root.parent_path().string();
  if (sandbox) {
    auto prepared = nimbo::emulator::PrepareSandbox(hide, settings.drivers);
    if (!prepared) {
      std::fprintf(stderr, "deployment_host: %s\n", prepared.error().message.c_str());
      return 1;
    }
    settings.sandbox = *std::move(prepared);
  }
  settings.events.status = [](const ModelKey& key, DeploymentStatus status) {
    Emit({{"event", "status"},
          {"model", ModelText(key)},
          {"status", std::string(nimbo::emulator::StatusText(status))}});
  };
  settings.events.logLine = [](const ModelKey& key, std::string_view line) {
    Emit({{"event", "log"}, {"model", ModelText(key)}, {"line", std::string(line)}});
  };
  DeploymentRunner runner(std::move(settings));
  std::thread(Serve, std::ref(runner)).detach();
  stop->Wait();
  runner.StopAll();
  Emit({{"event", "stopped"}});
  std::_Exit(0);  // the command thread may still wait on standard input
}
