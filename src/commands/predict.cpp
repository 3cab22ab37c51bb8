// The predict command: one request to the prediction route of a live model, its answer printed
// as it comes or written to a file. The body is the data given with -d, or the JSON object built
// from -i NAME=VALUE words by the types the model declares.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "api/prediction.h"
#include "cli/console.h"
#include "commands/actions.h"
#include "commands/model_ops.h"
#include "model/typed_inputs.h"
#include "model/yaml.h"
#include "util/file_descriptor.h"
#include "util/json.h"
#include "util/os_error.h"
#include "util/replacing_file.h"

namespace nimbo {
namespace {

// The most one @FILE input may hold: the reference drivers take bodies of up to 64 MiB, and an
// endless file (a device) must not fill the memory.
constexpr std::size_t kInputFileLimit = std::size_t{64} << 20;

// An open file that is not a folder (a folder opens but cannot be read): say so before a
// request is half sent.
Result<FileDescriptor> OpenForReading(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return Fail(PathError("open", path, errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return Fail(PathError("stat", path, errno));
  if (S_ISDIR(info.st_mode)) return Fail(PathError("read", path, EISDIR));
  return file;
}

Result<std::string> ReadInputFile(const std::string& path) {
  auto file = OpenForReading(path);
  if (!file) return std::unexpected(file.error());
  auto bytes = ReadAll(file->get(), path, kInputFileLimit + 1);
  if (bytes && bytes->size() > kInputFileLimit) {
    return Fail(path + " is too large for an input (more than 64 MiB)");
  }
  return bytes;
}

// The JSON body from -i words, by the input_space of the model file the service keeps with the
// model (its record's "spec").
Result<std::string> TypedBody(const Session& session, const ModelId& id,
                              const std::vector<std::string>& words) {
  auto record = session.api.GetModel(session.username, id.name, id.tag);
  if (!record) return Fail("Failed to get model data: " + record.error().message);
  const auto spec = record->text.find("spec");
  if (spec == record->text.end() || spec->second.empty()) {
    return Fail("The model " + id.name + ":" + id.tag +
                " has no model file with the service: push it first");
  }
  auto config = LoadYAMLFromString(spec->second);
  if (!config) return Fail("The model file kept with the service: " + config.error().message);
  auto declared = DeclaredInputs(*config);
  if (!declared) return std::unexpected(declared.error());
  auto inputs = BuildPredictionInputs(*declared, words, ReadInputFile);
  if (!inputs) return std::unexpected(inputs.error());
  return DumpJson(*inputs);
}

}  // namespace

Result<> PredictAction(const PredictOptions& options, const Session& session) {
  auto id = ParseModelId(options.model);
  if (!id) return std::unexpected(id.error());

  PredictionBody body;
  FileDescriptor file;
  std::string typedBody;
  const std::string& data = options.data;
  if (!options.inputs.empty()) {
    auto built = TypedBody(session, *id, options.inputs);
    if (!built) return std::unexpected(built.error());
    typedBody = std::move(*built);
    body.text = typedBody;
  } else if (data == "-") {
    // --data: JSON text as given, @FILE for a file's content, - for standard input.
    body.fd = STDIN_FILENO;
    body.source = "standard input";
    // Someone at a terminal who gave no data would otherwise look at a command that hangs.
    if (::isatty(STDIN_FILENO) == 1) {
      WriteStderr("Reading the prediction's data from standard input; end it with Ctrl-D.\n");
    }
  } else if (data.starts_with("@")) {
    body.source = data.substr(1);
    auto opened = OpenForReading(body.source);
    if (!opened) return std::unexpected(opened.error());
    file = std::move(*opened);
    body.fd = file.get();
  } else {
    body.text = data;
  }

  if (options.output.empty()) {
    return Predict(session.api, session.username, id->name, id->tag, body, stdout);
  }
  // The answer goes to the file only when it came whole and was not a refusal.
  auto output = ReplacingFile::Create(options.output);
  if (!output) return std::unexpected(output.error());
  auto predicted =
      Predict(session.api, session.username, id->name, id->tag, body, output->stream());
  if (!predicted) return predicted;
  return output->Commit();
}

}  // namespace nimbo
