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
#include "util/quote.h"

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
Result<PushTarget> TargetOf(const PushOptions& options, const Value& config) {
  PushTarget target{TextEntry(config, "name"), TextEntry(config, "tag"), ""};
  target.id = target.name + ":" + target.tag;
  if (const std::string& arg = options.model; !arg.empty()) {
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
  if (auto latest = CheckOnlyLatestTag(target.tag); !latest) return std::unexpected(latest.error());
  return target;
}

// What the push sends, made and checked before anything is torn down or pushed: a typo in the
// model file, or a working tree that cannot be recorded, must never leave a live model down.
struct PreparedPush {
  std::string commit;
  std::vector<std::string> assetWarnings;
  std::vector<AssetFile> assets;
};

Result<PreparedPush> PreparePush(const Repo& repo, const Value& config) {
  PreparedPush prepared;
  auto commit = RecordSnapshot(repo);
  if (!commit) return Fail("Failed to push code: " + commit.error().message);
  prepared.commit = std::move(*commit);
  const Value* entries = config.Find("assets");
  if (entries == nullptr || !entries->IsList()) return prepared;
  std::vector<std::string> texts;
  for (const Value& entry : entries->AsList()) texts.push_back(entry.AsText());
  auto collected = CollectAssets(texts, repo);
  if (!collected) return std::unexpected(collected.error());
  prepared.assetWarnings = std::move(collected->warnings);
  auto measured = MeasureAssets(repo, collected->paths);
  if (!measured) return Fail("Failed to push data: " + measured.error().message);
  prepared.assets = std::move(*measured);
  return prepared;
}

// The snapshot to the service's Git repository.
Result<> SendSnapshot(const Session& session, const Repo& repo, const std::string& name,
                      const std::string& commit) {
  auto url = session.api.GetRepoURL(session.username, name);
  if (!url) return Fail("Failed to reach remote repo: " + url.error().message);
  // The transfer carries the session's token to whatever URL the service names.
  if (auto safe = session.api.CheckTokenDestination(*url); !safe) {
    return Fail("Failed to reach remote repo: " + safe.error().message);
  }
  PrintLine("> Pushing code...");
  if (auto pushed = PushCommit(repo, commit, session.api.authToken(), *url); !pushed) {
    return Fail("Failed to push code: " + pushed.error().message);
  }
  return {};
}

Result<> SendAssets(const Session& session, const std::string& name, const PreparedPush& prepared) {
  PrintLine("> Uploading model files...");
  // A warning names a file of the working tree, whose name may hold anything but "/" and NUL.
  for (const std::string& warning : prepared.assetWarnings) PrintLine(VisibleText(warning));
  if (auto pushed = PushData(session.api, prepared.assets, session.username, name, prepared.commit);
      !pushed) {
    return Fail("Failed to push data: " + pushed.error().message);
  }
  return {};
}

Result<> PutModel(const Session& session, const PushTarget& target, const std::string& commit,
                  const Value& spec) {
  auto stored =
      session.api.PutModel(session.username, target.name, target.tag, commit, nullptr, &spec);
  if (!stored && stored.error().IsRefusal()) {
    return Fail("Cannot save model:" + stored.error().message);
  }
  if (!stored) return std::unexpected(stored.error());
  return {};
}

}  // namespace

Result<> PushAction(const PushOptions& options, const Session& session) {
  const std::string& file = options.file;
  auto config = LoadModelFile(file);
  if (!config) return std::unexpected(config.error());
  auto target = TargetOf(options, *config);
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

  auto status = CurrentModelStatus(session, name, tag);
  if (!status) return std::unexpected(status.error());
  const bool live = *status == kStatusLive;
  if (live && !options.yes) {
    WriteStdout("Model is live! Teardown it down first? [y/n]\t");
    // A no ends the push with nothing pushed and nothing more said.
    if (!AskForConfirmation()) return {};
  }
  auto prepared = PreparePush(*repo, *config);
  if (!prepared) return std::unexpected(prepared.error());
  if (live) {
    if (auto down = StartTeardown(session, name, tag); !down) return down;
  }

  if (auto ok = SendSnapshot(session, *repo, name, prepared->commit); !ok) return ok;
  PrintLine("> Commit  " + prepared->commit);
  if (auto ok = SendAssets(session, name, *prepared); !ok) return ok;
  if (auto ok = PutModel(session, *target, prepared->commit, *config); !ok) return ok;
  const WaitLimit limit = options.timeout;
  if (auto ok = DeployAndWaitUntilLive(session, name, tag, limit); !ok) return ok;
  if (auto ok = WaitForModelStatus(session, name, tag, kStatusLive, limit); !ok) return ok;
  // Detached, the push ends here, so that a script or a CI step can go on.
  if (options.detach) return {};
  return ShowLiveModelLog(session, name, tag);
}

}  // namespace nimbo
