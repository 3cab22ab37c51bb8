// The emulator's state as a folder of its own, to start another emulator from: users, tokens and
// model records (the database), the Git repositories, the stored assets and the models' logs.
// What a run makes again by itself (deployments, sockets, certificates, the space reserve) is
// left out. The folder carries manifest.json with the format number of its layout.
#pragma once

#include <filesystem>

#include "common/state_directory.h"
#include "common/store.h"
#include "util/error.h"

namespace nimbo::emulator {

/// The layout of an export that this emulator writes; it imports this one and older ones.
inline constexpr int kExportFormat = 1;

/// Writes an export of the state below layout into target: into a new folder beside it, renamed
/// into place only once whole, so that a failure leaves whatever target held (an earlier
/// export) as it was. The database is copied first, through store, then the files, so that
/// every repository, asset and log the copied database names is in the export. Refuses a target
/// that exists and is not an export. Files 0600, folders 0700: the database holds the password
/// and token hashes.
Result<> ExportState(const StateLayout& layout, Store& store, const std::filesystem::path& target);

/// Fills the fresh state below layout (one without a database) from the export at source.
/// Refuses a folder that is not an export, or one of a format newer than kExportFormat.
Result<> ImportState(const std::filesystem::path& source, const StateLayout& layout);

}  // namespace nimbo::emulator
