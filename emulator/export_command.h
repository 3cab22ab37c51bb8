// `nimbo-emulator export --data-dir DIR TARGET`: the state of a stopped emulator written as an
// export (common/state_export.h).
#pragma once

#include <string>

#include "util/error.h"

namespace nimbo::emulator {

/// Exports the state of dataDir into target, holding the directory's lock meanwhile so that no
/// emulator starts on it. Refuses a directory that holds no state, and one that a running
/// emulator uses (its database is locked by it: that run exports at its end with
/// --export-on-exit).
Result<> RunExport(const std::string& dataDir, const std::string& target);

}  // namespace nimbo::emulator
