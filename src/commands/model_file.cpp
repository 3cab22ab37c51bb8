#include "commands/model_file.h"

#include "cli/console.h"
#include "model/validate.h"
#include "model/yaml.h"

namespace nimbo {

Result<Value> LoadModelFile(const std::string& path) {
  auto config = LoadYAML(path);
  if (!config) return std::unexpected(config.error());
  if (auto checked = VerifyModelConfig(*config); !checked) return std::unexpected(checked.error());
  for (const std::string& notice : CleanupModelConfig(*config)) WriteStdout(notice + "\n");
  return config;
}

}  // namespace nimbo
