// Serving a model locally: the driver process and the local HTTP front, from the start to the
// stop on an interrupt or termination signal.
#pragma once

#include "serve/local_model.h"
#include "util/error.h"

namespace nimbo {

/// How long the stop waits for requests still running before it gives up.
inline constexpr std::chrono::seconds kStopLimit{10};

/// Serves the model until SIGINT or SIGTERM: prints the lookup warnings, the "line SETUP" lines
/// and the "Command: [...]" line, listens on 0.0.0.0:8081, starts the driver (no shell, standard
/// input from /dev/null) and serves. On the first signal it stops the front gracefully (at most
/// kStopLimit, else "context deadline exceeded"), passes the signal on to the driver and waits
/// for the driver's end; further signals are swallowed. Fails before starting anything when the
/// port is taken or the driver program cannot be started.
Result<> Serve(const LocalModel& model, const DriverPlacement& placement);

}  // namespace nimbo
