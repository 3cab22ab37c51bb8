// The serve command: the model file of a Git working tree served on this machine, its driver on
// the host or in a container, behind the local HTTP front on port 8081.
#include <string>

#include "cli/console.h"
#include "cli/globals.h"
#include "commands/actions.h"
#include "model/validate.h"
#include "model/yaml.h"
#include "repo/repo.h"
#include "serve/local_model.h"
#include "serve/serve_model.h"

namespace nimbo {
namespace {

// The directory part of a model file path: "." for a bare file name, "/" for a file in the root.
std::string ModelFileDirectory(const std::string& file) {
  const auto slash = file.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return CleanSlashPath(file.substr(0, slash));
}

}  // namespace

Result<> ServeAction(const Context& c) {
  if (auto ok = InitGlobal(c); !ok) return ok;
  const std::string file = c.String("file");
  const bool useDocker = c.Bool("docker");

  auto config = LoadYAML(file);
  if (!config) return std::unexpected(config.error());
  if (auto ok = VerifyModelConfig(*config); !ok) return ok;
  CleanupModelConfig(*config);
  auto model = CreateLocalModel(file, *std::move(config), GlobalUser.Username());
  if (!model) return std::unexpected(model.error());

  WriteStdout(AnnouncementLine(*model, useDocker) + "\n");
  auto repo = GetWorkingRepo();
  if (!repo) return std::unexpected(repo.error());
  const DriverPlacement placement{useDocker, repo->Path,
                                  GetWorkingPath(ModelFileDirectory(file), *repo)};
  return Serve(*model, placement);
}

}  // namespace nimbo
