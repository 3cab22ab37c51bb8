// The push command: the model of a model file, from the user's working tree to a live
// deployment, then its log.
#include <string>
#include <vector>

#include "cli/console.h"
#include "commands/actions.h"
#include "commands/model_file.h"
#include "commands/model_ops.h"
#include "repo/asset_upload.h"
#include "repo/assets.h"
#include "repo/code_push.h"
#include "repo/repo.h"
#include "util/build_settings.h"

namespace nimbo {

namespace {

constexpr const char* kTryPush = "\nTry: nimbo push [command options] -f [yaml] [model]:[tag]";

void PrintLine(const std::string& line) { WriteStdout(line + "\n"); }

// A text entry of the model file; absent or null reads as empty (the checks refused any other
// kind).
std::string TextEntry(const Value& config, const char* key) {
  const Value* value = config.Find(key);
  return value != nullptr && value->IsText() ? value->AsText() : std::string();
}

struct PushTarget {
  std::string name;
  std::string tag;
  std::string id;  // as the user wrote it, or name:tag from the file
};

// The model identifier: the argument when one is given, the file's name and tag otherwise; then
// the push's own rules.
Result<PushTarget> TargetOf(const Context& c, const Value& config) {
  PushTarget target{TextEntry(config, "name"), TextEntry(config, "tag"), ""};
  target.id = target.name + ":" + target.tag;
  if (const std::string arg = c.FirstArg(); !arg.empty()) {
    auto id = ParseModelId(arg);
    if (!id) return std::unexpected(id.error());
    target = {id->name, id->tag, arg};
  } else {
    // Each becomes one segment of the service's paths, as an argument's would.
    if (auto ok = CheckModelName(target.name); !ok) return std::unexpected(ok.error());
    if (auto ok = CheckModelTag(target.tag); !ok) return std::unexpected(ok.error());
  }
  if (target.name.empty()) return Fail(std::string("Model name cannot be empty") + kTryPush);
  if (target.tag.empty()) return Fail(std::string("Model tag cannot be empty") + kTryPush);
  if (target.tag != "latest") {
    return Fail(
        "Model versioning is still under development. Only tag \"latest\" is supported. "
        "\n\nHow would you like your models versioned? Reach out to " +
        std::string(settings::kSupportEmail) + " to tell us!");
  }
  return target;
}

Result<std::string> PushCode(const Session& session, const Repo& repo, const std::string& name) {
  auto url = session.api.GetRepoURL(session.username, name);
  if (!url) return Fail("Failed to reach remote repo: " + url.error().message);
  PrintLine("> Pushing code...");
  auto commit = PushCode(repo, session.api.authToken(), *url);
  if (!commit) return Fail("Failed to push code: " + commit.error().message);
  return commit;
}

Result<> PushAssets(const Session& session, const Repo& repo, const std::string& name,
                    const std::string& commit, const Value& config) {
  PrintLine("> Uploading model files...");
  const Value* assets = config.Find("assets");
  if (assets == nullptr || !assets->IsList()) return {};
  std::vector<std::string> entries;
  for (const Value& entry : assets->AsList()) entries.push_back(entry.AsText());
  auto collected = CollectAssets(entries, repo);
  if (!collected) return std::unexpected(collected.error());
  for (const std::string& warning : collected->warnings) PrintLine(warning);
  if (auto pushed = PushData(repo, session.api, collected->paths, session.username, name, commit);
      !pushed) {
    return Fail("Failed to push data: " + pushed.error().message);
  }
  return {};
}

Result<> PutModel(const Session& session, const PushTarget& target, const std::string& commit,
                  const Value& spec) {
  auto answer =
      session.api.PutModel(session.username, target.name, target.tag, commit, nullptr, &spec);
  if (!answer) return std::unexpected(answer.error());
  if (answer->status != 200) return Fail("Cannot save model:" + answer->body);
  return {};
}

}  // namespace

Result<> PushAction(const Context& c, const Session& session) {
  const std::string file = c.String("file");
  auto config = LoadModelFile(file);
  if (!config) return std::unexpected(config.error());
  auto target = TargetOf(c, *config);
  if (!target) return std::unexpected(target.error());
  const std::string& name = target->name;
  const std::string& tag = target->tag;
  PrintLine("Pushing to " + target->id);

  auto tags = session.api.ListModelTags(session.username, name);
  if (!tags) return std::unexpected(tags.error());
  if (tags->empty()) {
    return Fail("Model " + name + " does not exist. Please create it first on Nimbo website.\n" +
                session.addresses.createModel);
  }

  auto repo = GetWorkingRepo();
  if (!repo) return std::unexpected(repo.error());
  config->Set("work_path", GetWorkingPath(ModelFileDirectory(file), *repo));
  PrintLine("> Model " + name + ":" + tag + "\n");

  auto record = GetModel(session, name, tag);
  if (!record) return std::unexpected(record.error());
  if (const auto status = record->find("status");
      status != record->end() && status->second == kStatusLive) {
    if (!c.Bool("yes")) {
      WriteStdout("Model is live! Teardown it down first? [y/n]\t");
      // A no ends the push with nothing pushed and nothing more said.
      if (!AskForConfirmation()) return {};
    }
    if (auto down = TeardownModel(session, name, tag, /*block=*/false); !down) return down;
  }

  auto commit = PushCode(session, *repo, name);
  if (!commit) return std::unexpected(commit.error());
  PrintLine("> Commit  " + *commit);
  if (auto ok = PushAssets(session, *repo, name, *commit, *config); !ok) return ok;
  if (auto ok = PutModel(session, *target, *commit, *config); !ok) return ok;
  if (auto ok = DeployModel(session, name, tag); !ok) return ok;
  if (auto ok = WaitForModelStatus(session, name, tag, kStatusLive); !ok) return ok;
  return LogModel(session, name, tag);
}

}  // namespace nimbo
