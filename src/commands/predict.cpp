// The predict command: one request to the prediction route of a live model, its answer printed
// as it comes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "api/prediction.h"
#include "cli/console.h"
#include "commands/actions.h"
#include "commands/model_ops.h"
#include "util/file_descriptor.h"
#include "util/os_error.h"

namespace nimbo {

Result<> PredictAction(const PredictOptions& options, const Session& session) {
  auto id = ParseModelId(options.model);
  if (!id) return std::unexpected(id.error());

  // --data: JSON text as given, @FILE for a file's content, - for standard input.
  const std::string& data = options.data;
  PredictionBody body;
  FileDescriptor file;
  if (data == "-") {
    body.fd = STDIN_FILENO;
    body.source = "standard input";
    // Someone at a terminal who gave no data would otherwise look at a command that hangs.
    if (::isatty(STDIN_FILENO) == 1) {
      WriteStderr("Reading the prediction's data from standard input; end it with Ctrl-D.\n");
    }
  } else if (data.starts_with("@")) {
    body.source = data.substr(1);
    file.Reset(::open(body.source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) return Fail(PathError("open", body.source, errno));
    // A folder opens but cannot be read: say so before a request is half sent.
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return Fail(PathError("stat", body.source, errno));
    if (S_ISDIR(info.st_mode)) return Fail(PathError("read", body.source, EISDIR));
    body.fd = file.get();
  } else {
    body.text = data;
  }
  return Predict(session.api, session.username, id->name, id->tag, body, stdout);
}

}  // namespace nimbo
