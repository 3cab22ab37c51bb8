// The serve command: the model file of a Git working tree served on this machine, its driver on
// the host or in a container, behind the local HTTP front on port 8081.
#include <string>

#include "cli/console.h"
#include "commands/actions.h"
#include "commands/model_file.h"
#include "repo/repo.h"
#include "serve/local_model.h"
#include "serve/serve_model.h"

namespace nimbo {

Result<> ServeAction(const ServeOptions& options, const Session& session) {
  const std::string& file = options.file;
  const bool useDocker = options.docker;

  if (options.watch && useDocker) {
    return Fail("--watch serves on the host only: it cannot be used with --docker");
  }
  auto config = LoadModelFile(file);
  if (!config) return std::unexpected(config.error());
  auto model = CreateLocalModel(file, *std::move(config), session.username);
  if (!model) return std::unexpected(model.error());

  WriteStdout(AnnouncementLine(*model, useDocker) + "\n");
  auto repo = GetWorkingRepo();
  if (!repo) return std::unexpected(repo.error());
  const DriverPlacement placement{useDocker, repo->root,
                                  GetWorkingPath(ModelFileDirectory(file), *repo)};
  if (!options.watch) return Serve(*model, placement);

  ServeWatch watch;
  watch.modelFile = GetWorkingPath(file, *repo);
  watch.reloadModel = [&file, &session]() -> Result<LocalModel> {
    auto config = LoadModelFile(file);
    if (!config) return std::unexpected(config.error());
    return CreateLocalModel(file, *std::move(config), session.username);
  };
  // A path whose rules cannot be read counts as a change: a reload too many is harmless.
  watch.ignored = [&repo](const std::string& path) {
    return IsIgnoredByGit(*repo, path).value_or(false);
  };
  return Serve(*model, placement, &watch);
}

}  // namespace nimbo
