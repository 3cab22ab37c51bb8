// Serving a model locally: the driver process and the local HTTP front, from the start to the
// stop on an interrupt, termination or hang-up signal, or the driver's end.
#pragma once

#include <functional>
#include <string>

#include "serve/local_model.h"
#include "util/error.h"

namespace nimbo {

/// How long the stop waits for requests still running before it gives up.
inline constexpr std::chrono::seconds kStopLimit{10};

/// What a serve that reloads on changes needs from its caller. The serve watches every folder of
/// the working tree but `.git` and those Git ignores; once the changes to its files (but those
/// Git ignores and an editor's scratch files) have settled, it reads the model file again and
/// starts a new driver beside the serving one, on a free port of 127.0.0.1; once that one
/// answers, the front sends new requests to it ("Reloaded in 0.8s: serve.py changed"), and the
/// previous driver gets SIGTERM once its last request is done (SIGKILL 10 s later). A model
/// file that fails its checks, or a new driver that ends or does not answer within a minute,
/// leaves the serving driver serving and prints why ("Reload failed (...): ..."). A stop signal
/// reaches every driver the serve runs, and the serve ends when the serving one ends by itself.
/// On the host only.
struct ServeWatch {
  /// The model file, relative to the working tree's root: watched even when Git ignores it.
  std::string modelFile;
  /// The model read again from its file and checked.
  std::function<Result<LocalModel>()> reloadModel;
  /// Whether Git ignores a path of the working tree ("/"-separated, relative to its root).
  std::function<bool(const std::string& path)> ignored;
};

/// Serves the model until SIGINT, SIGTERM or SIGHUP, or until the driver ends: prints the lookup
/// warnings, the "line SETUP" lines and the "Command: [...]" line, listens on 0.0.0.0:8081,
/// checks that no other program holds the driver's port, starts the driver (a driver program
/// not on PATH is taken from beside nimbo; no shell; standard input from /dev/null; killed when
/// this process dies, however it dies), prints "Send predictions to URL" once the driver listens,
/// and serves. On the first signal it stops the front gracefully (at most kStopLimit, else
/// "context deadline exceeded"), passes the signal on to the driver (a hang-up as SIGTERM) and
/// waits for the driver's end; further signals are swallowed. A driver that ends by itself ends
/// the serve with "The driver PROGRAM ended: exit status N". Fails before starting the driver
/// when a port is taken or the driver program cannot be started. Call it on the main thread: the
/// driver's tie to this process is a tie to the thread that started it.
/// With `watch`, the serve reloads the model as its working tree changes (ServeWatch).
Result<> Serve(const LocalModel& model, const DriverPlacement& placement,
               const ServeWatch* watch = nullptr);

}  // namespace nimbo
