#include "commands/model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cli/console.h"
#include "model/validate.h"
#include "model/yaml.h"
#include "util/file_descriptor.h"
#include "util/os_error.h"
#include "util/slash_path.h"

namespace nimbo {
namespace {

std::string TooLarge(const std::string& path) {
  return path + " is too large for a model file (more than " +
         std::to_string(kModelFileLimit >> 20) + " MiB)";
}

}  // namespace

Result<std::string> ReadModelFile(const std::string& path) {
  // Non-blocking, so that opening a named pipe returns at once instead of waiting for a writer;
  // it is refused just below.
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return Fail(PathError("open", path, errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return Fail(PathError("stat", path, errno));
  // A device (/dev/zero), a pipe or a directory would never end, block, or say nothing useful.
  if (!S_ISREG(info.st_mode)) return Fail(path + " is not a regular file");
  if (info.st_size > static_cast<off_t>(kModelFileLimit)) return Fail(TooLarge(path));
  // The size may change while the file is read: the limit holds for what is read, too.
  auto text = ReadAll(file.get(), path, kModelFileLimit + 1);
  if (text && text->size() > kModelFileLimit) return Fail(TooLarge(path));
  return text;
}

Result<Value> LoadModelFile(const std::string& path) {
  auto text = ReadModelFile(path);
  if (!text) return std::unexpected(text.error());
  auto config = LoadYAMLFromString(*text);
  if (!config) return std::unexpected(config.error());
  if (auto checked = VerifyModelConfig(*config); !checked) return std::unexpected(checked.error());
  for (const std::string& notice : FillModelDefaults(*config)) WriteStdout(notice + "\n");
  return config;
}

std::string ModelFileDirectory(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : CleanSlashPath(path.substr(0, slash));
}

}  // namespace nimbo
