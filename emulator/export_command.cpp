/*
 * Runs the export command in one of two ways. Once the database file is known to exist, HeldByRun
 * decides: a running emulator is asked over its export socket, otherwise the state is opened and
 * exported in this process. Both ways print the same line on success.
 */
#include "export_command.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "common/state_directory.h"
#include "common/state_export.h"
#include "common/store.h"
#include "export_service.h"

namespace nimbo::emulator {

Result<> RunExport(const std::string& dataDir, const std::string& target) {
  std::error_code ignored;
  const StateLayout expected = StateLayoutBelow(std::filesystem::absolute(dataDir, ignored));
  struct stat info {};
  if (::stat(expected.database.c_str(), &info) != 0) {
    return Fail("cannot export " + dataDir + ": it holds no emulator state (no " +
                expected.database.filename().string() + ")");
  }
  std::error_code ec;
  // The running emulator may have another working directory, and its service refuses a path that
  // does not start with "/".
  const std::string absoluteTarget = std::filesystem::absolute(target, ec).string();
  if (HeldByRun(expected)) {
    // Only the run reads its database now: it writes the export.
    if (Result<> exported = AskRunToExport(expected, absoluteTarget); !exported) return exported;
    std::printf("nimbo-emulator: exported the state of %s into %s\n", dataDir.c_str(),
                target.c_str());
    return {};
  }
  // Declared before the store and so destroyed after it: the directory's lock outlasts the open
  // database.
  Result<StateDirectory> state = StateDirectory::Open(dataDir);
  if (!state) return std::unexpected(state.error());
  Result<std::unique_ptr<Store>> store = Store::Open(state->layout().database.string());
  if (!store) return std::unexpected(store.error());
  if (Result<> exported = ExportState(state->layout(), **store, absoluteTarget); !exported) {
    return exported;
  }
  std::printf("nimbo-emulator: exported the state of %s into %s\n", dataDir.c_str(),
              target.c_str());
  return {};
}

}  // namespace nimbo::emulator
