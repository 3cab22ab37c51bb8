#include "export_command.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "common/state_directory.h"
#include "common/state_export.h"
#include "common/store.h"

namespace nimbo::emulator {

Result<> RunExport(const std::string& dataDir, const std::string& target) {
  std::error_code ec;
  const StateLayout expected = StateLayoutBelow(std::filesystem::absolute(dataDir, ec));
  struct stat info {};
  if (::stat(expected.database.c_str(), &info) != 0) {
    return Fail("cannot export " + dataDir + ": it holds no emulator state (no " +
                expected.database.filename().string() + ")");
  }
  if (HeldByRun(expected)) {
    return Fail("cannot export " + dataDir +
                " while an emulator runs on it: stop it first, or start it with "
                "--export-on-exit DIR");
  }
  Result<StateDirectory> state = StateDirectory::Open(dataDir);
  if (!state) return std::unexpected(state.error());
  Result<std::unique_ptr<Store>> store = Store::Open(state->layout().database.string());
  if (!store) return std::unexpected(store.error());
  if (Result<> exported = ExportState(state->layout(), **store, target); !exported) {
    return exported;
  }
  std::printf("nimbo-emulator: exported the state of %s into %s\n", dataDir.c_str(),
              target.c_str());
  return {};
}

}  // namespace nimbo::emulator
