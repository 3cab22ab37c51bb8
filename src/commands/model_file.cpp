#include "commands/model_file.h"

#include "cli/console.h"
#include "model/validate.h"
#include "model/yaml.h"
#include "util/slash_path.h"

namespace nimbo {

Result<Value> LoadModelFile(const std::string& path) {
  auto config = LoadYAML(path);
  if (!config) return std::unexpected(config.error());
  if (auto checked = VerifyModelConfig(*config); !checked) return std::unexpected(checked.error());
  for (const std::string& notice : CleanupModelConfig(*config)) WriteStdout(notice + "\n");
  return config;
}

std::string ModelFileDirectory(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : CleanSlashPath(path.substr(0, slash));
}

}  // namespace nimbo
