// `nimbo-emulator export --data-dir DIR TARGET`: an emulator's state written as an export
// (common/state_export.h).
#pragma once

#include <string>

#include "util/error.h"

namespace nimbo::emulator {

/// Exports the state of dataDir into target: a stopped emulator's here, holding the directory's
/// lock meanwhile so that no emulator starts on it; a running emulator's by that run, which
/// alone reads its database (export_service.h). Refuses a directory that holds no state.
Result<> RunExport(const std::string& dataDir, const std::string& target);

}  // namespace nimbo::emulator
