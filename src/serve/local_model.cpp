#include "serve/local_model.h"

#include "model/normalise.h"
#include "model/yaml.h"
#include "util/slash_path.h"

namespace nimbo {
namespace {

// The text under key, or fallback when the key is absent or null (the checks let only texts
// through otherwise).
std::string TextOr(const Value& config, const std::string& key, const std::string& fallback) {
  const Value* v = config.Find(key);
  if (v == nullptr || v->IsNull()) return fallback;
  return ScalarText(*v);
}

std::string TrimLineEnds(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Why a lookup found nothing: the last line it wrote on its error output, or how it ended.
std::string LookupFailure(const Result<ProcessOutput>& run) {
  if (!run) return run.error().message;
  std::string err = TrimLineEnds(run->err);
  if (auto newline = err.find_last_of('\n'); newline != std::string::npos) {
    err = err.substr(newline + 1);
  }
  if (!err.empty()) return err;
  if (run->exitStatus == 0) return "it printed no path";
  if (run->exitStatus < 0) return "it was ended by a signal";
  return "exit status " + std::to_string(run->exitStatus);
}

// The path a lookup printed, or the reason it has none.
Result<std::string> LookupPath(const Result<ProcessOutput>& run) {
  if (run && run->exitStatus == 0) {
    // Only standard output is the path: a container runtime reports pulls and warnings on
    // standard error, and they must not end up in the mount.
    std::string path = TrimLineEnds(run->out);
    if (!path.empty()) return path;
  }
  return Fail(LookupFailure(run));
}

}  // namespace

Result<LocalModel> CreateLocalModel(std::string pathToYAML, Value config, std::string user) {
  LocalModel model;
  model.pathToYAML = std::move(pathToYAML);
  model.user = std::move(user);
  model.name = TextOr(config, "name", "awesome");
  model.tag = TextOr(config, "tag", "latest");
  model.image = TextOr(config, "image", "");
  const Value* main = config.Find("main");
  model.driverType = main != nullptr ? TextOr(*main, "type", "") : "";
  if (model.driverType != "python" && model.driverType != "http") {
    return Fail("Unknown driver type " + model.driverType);
  }
  Value params(Value::Map{});
  params.Set("assets", Value(Value::List{}));
  const Value* entrypoint = main->Find("entrypoint");
  params.Set("entrypoint", entrypoint != nullptr ? *entrypoint : Value());
  for (const char* key : {"input_space", "output_space", "setup"}) {
    const Value* v = config.Find(key);
    if (v != nullptr && !v->IsNull()) params.Set(key, *v);
  }
  model.driverSpec = NormaliseMap(params.AsMap());
  model.config = std::move(config);
  return model;
}

Result<StoredModel> CreateStoredModel(std::string_view specText, std::string user, std::string name,
                                      std::string tag) {
  auto config = LoadYAMLFromString(specText);
  if (!config) return Fail("the stored model file is not YAML: " + config.error().message);
  if (!config->IsMap()) return Fail("the stored model file is not a mapping");
  if (config->AsMap().empty()) return Fail("the stored model file is empty");
  // The push adds the model file's directory; the driver runs there, so it must stay inside the
  // exported tree whatever the record says.
  const std::string written = TextOr(*config, "work_path", ".");
  std::string workPath = CleanSlashPath(written);
  if (workPath.starts_with('/') || workPath == ".." || workPath.starts_with("../")) {
    return Fail("the stored work_path \"" + written +
                "\" is not a directory inside the model's code");
  }
  auto model = CreateLocalModel(std::string(), *std::move(config), std::move(user));
  if (!model) return std::unexpected(model.error());
  model->name = std::move(name);
  model->tag = std::move(tag);
  return StoredModel{*std::move(model), std::move(workPath)};
}

std::string AnnouncementLine(const LocalModel& model, bool useDocker) {
  std::string note = useDocker ? "Using Docker image: " + model.image + "." : "";
  return "Locally serving model " + model.user + "/" + model.name + ":" + model.tag + ". " + note;
}

Value CompleteDriverSpec(const Value& driverSpec, const DriverPlacement& placement) {
  Value spec = driverSpec;
  std::string root = placement.useDocker ? std::string(kContainerCodeRoot) : placement.repoRoot;
  spec.Set("code_root", root);
  spec.Set("asset_root", root);
  spec.Set("work_path", placement.workPath);
  return spec;
}

DriverCommand BuildDriverCommand(const LocalModel& model, const Value& completedSpec,
                                 const std::string& specJSON, const DriverPlacement& placement,
                                 const std::optional<std::string>& driverDev,
                                 const LookupRunner& runLookup) {
  DriverCommand command;
  std::vector<std::string>& argv = command.argv;
  const std::string port = std::to_string(placement.port);
  if (placement.useDocker) {
    argv = {"docker",
            "run",
            "--rm",
            "-v",
            placement.repoRoot + ":" + std::string(kContainerCodeRoot),
            "-p",
            port + ":" + port,
            "-i"};
    if (driverDev && !driverDev->empty()) {
      for (std::string_view moduleName : kDriverModules) {
        const std::string module(moduleName);
        auto host = LookupPath(runLookup(
            {"/usr/bin/env", "python", "-c",
             "import " + module + ", sys; sys.stdout.write(" + module + ".__path__[0])"}));
        if (!host) {
          command.lines.push_back(
              "Warning: " + std::string(kDriverDevVariable) + ": cannot find the driver module " +
              module + " on this machine, so it is not mounted: " + host.error().message);
          continue;
        }
        auto inImage = LookupPath(runLookup(
            {"docker", "run", "--rm", "-i", model.image, "python", "-c",
             "import sys, " + module + "; sys.stdout.write(" + module + ".__path__[0])"}));
        if (!inImage) {
          command.lines.push_back("Warning: " + std::string(kDriverDevVariable) +
                                  ": cannot find the driver module " + module + " in the image " +
                                  model.image +
                                  ", so it is not mounted: " + inImage.error().message);
          continue;
        }
        argv.push_back("-v");
        argv.push_back(*host + ":" + *inImage);
      }
    }
    argv.push_back(model.image);
  } else {
    command.environment.emplace_back(kDriverHostVariable, kDriverLoopback);
  }

  argv.push_back(
      std::string(model.driverType == "python" ? kPythonDriverProgram : kHttpDriverProgram));
  if (placement.port != kDriverPort) {
    argv.push_back("--port");
    argv.push_back(port);
  }
  if (model.driverType == "python") {
    argv.push_back("--json");
    argv.push_back(specJSON);
    return command;
  }
  for (const char* key : {"code_root", "asset_root", "work_path"}) {
    argv.push_back(std::string("--") + key);
    argv.push_back(TextOr(completedSpec, key, ""));
  }
  // The model's declared inputs and outputs, so that the driver serves the model's schema and
  // refuses a prediction the model cannot take before it reaches the model's server. A space the
  // checks passed is ASCII names and type names, so its encoding cannot fail; were it to, the
  // driver would forward every request unchecked, as it does without the option.
  Value spaces = Value::Map{};
  for (const char* key : {"input_space", "output_space"}) {
    const Value* space = completedSpec.Find(key);
    spaces.Set(key, space != nullptr && !space->IsNull() ? NormaliseValue(*space) : Value::Map{});
  }
  if (auto spacesJSON = EncodeNormalisedJSON(spaces)) {
    argv.push_back("--spaces");
    argv.push_back(*spacesJSON);
  }
  argv.push_back("--cmd");
  if (const Value* setup = completedSpec.Find("setup"); setup != nullptr && setup->IsList()) {
    for (const Value& line : setup->AsList()) {
      command.lines.push_back("line " + ScalarText(line));
      argv.push_back(ScalarText(line));
    }
  }
  argv.push_back(TextOr(completedSpec, "entrypoint", ""));
  return command;
}

std::string CommandLine(const std::vector<std::string>& argv) {
  std::string text = "Command: [";
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) text += ' ';
    text += argv[i];
  }
  return text + "]";
}

}  // namespace nimbo
