// Serving a model locally: the driver process and the local HTTP front, from the start to the
// stop on an interrupt, termination or hang-up signal, or the driver's end.
#pragma once

#include "serve/local_model.h"
#include "util/error.h"

namespace nimbo {

/// How long the stop waits for requests still running before it gives up.
inline constexpr std::chrono::seconds kStopLimit{10};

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
Result<> Serve(const LocalModel& model, const DriverPlacement& placement);

}  // namespace nimbo
