// The init command: a starter model file in the current directory of a Git working tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cli/console.h"
#include "commands/actions.h"
#include "commands/init.h"
#include "commands/model_ops.h"
#include "model/value.h"
#include "model/yaml.h"
#include "repo/repo.h"
#include "util/file_descriptor.h"
#include "util/os_error.h"

namespace nimbo {

namespace {

// "key: value\n" with the value quoted where YAML would read it as something else ("yes", "123")
// or could not read it at all ("[x", "a #b"), so the file says what the user typed. An empty value
// stays an empty line end, as a model file without a name has it.
Result<std::string> YAMLLine(const std::string& key, const std::string& value) {
  if (value.empty()) return key + ": \n";
  return SaveYAMLToString(Value(Value::Map{{key, value}}));
}

// Creates path with the text; never replaces a file that appeared since the look-up (O_EXCL also
// refuses to follow a symbolic link left there).
Result<> WriteNewFile(const std::string& path, const std::string& text) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) {
    if (errno == EEXIST) return Fail("File " + path + " already exists.");
    return Fail(PathError("open", path, errno));
  }
  if (auto written = WriteAll(fd.get(), text, path); !written) return written;
  return fd.Close(path);
}

}  // namespace

Result<> InitAction(const InitOptions& options, const Session&) {
  const std::string& file = options.file;
  auto repo = GetWorkingRepo();
  if (!repo) return std::unexpected(repo.error());
  WriteStdout("Initializing nimbo yaml file...\n");
  WriteStdout("Current git repo: " + repo->root + "\n");

  struct stat info {};
  if (::stat(file.c_str(), &info) == 0) return Fail("File " + file + " already exists.");

  std::string text(kStarterModelFile);
  if (const std::string& arg = options.model; !arg.empty()) {
    auto id = ParseModelId(arg);
    if (!id) return std::unexpected(id.error());
    if (auto latest = CheckOnlyLatestTag(id->tag); !latest) return latest;
    auto name = YAMLLine("name", id->name);
    if (!name) return std::unexpected(name.error());
    auto tag = YAMLLine("tag", id->tag);
    if (!tag) return std::unexpected(tag.error());
    text = *name + *tag + std::string(kStarterModelFile);
  }
  if (auto ok = WriteNewFile(file, text); !ok) return ok;
  WriteStdout("Created " + file + "\n");
  return {};
}

}  // namespace nimbo
