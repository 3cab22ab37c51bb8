// Starting a served model's driver: the program found on PATH or beside nimbo, tied to this
// process; and the development lookups its command line may need.
#pragma once

#include <string>
#include <vector>

#include "serve/local_model.h"
#include "util/error.h"
#include "util/process.h"
#include "util/process_output.h"

namespace nimbo {

/// Runs a development lookup to its end. The host's Python also finds the driver modules
/// installed with nimbo, after those of the user's own PYTHONPATH.
Result<ProcessOutput> RunDriverLookup(const std::vector<std::string>& argv);

/// Starts the driver of `command` (on the host: a driver program that is not on PATH is taken
/// from beside nimbo), no shell, standard input from /dev/null, its output this process's. It
/// dies with this process, however this process ends (so a killed serve never leaves it holding
/// its port): call it from the main thread, as the tie is to the thread that starts it.
Result<ChildProcess> StartDriver(const DriverCommand& command, bool onHost);

}  // namespace nimbo
