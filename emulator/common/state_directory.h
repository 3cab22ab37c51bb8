// The one directory that holds everything the emulator keeps, and where each thing lives in it,
// named in this one place.
#pragma once

#include <filesystem>
#include <string>

#include "util/error.h"

namespace nimbo::emulator {

struct StateLayout {
  std::filesystem::path root;          // --data-dir, absolute, or a temporary directory
  std::filesystem::path database;      // ROOT/emulator.sqlite3: users, tokens, models, logs
  std::filesystem::path certificates;  // ROOT: identity-ca.pem, identity-cert.pem, identity-key.pem
  std::filesystem::path git;           // ROOT/git/USER/NAME.git: the hosted repositories
  std::filesystem::path storage;       // ROOT/storage/objects/USER/NAME/PATH: the stored assets
  std::filesystem::path deployments;   // ROOT/deployments/USER/NAME/TAG: what deployments run
  std::filesystem::path runtime;       // ROOT/runtime: the drivers' sockets and process records
  std::filesystem::path clientConfig;  // ROOT/nimbo-config.json: NIMBO_CONFIG of exec and env
};

/// Where everything lives below root.
StateLayout StateLayoutBelow(const std::filesystem::path& root);

/// The state directory of one run: the data directory the user chose, or a temporary one that is
/// removed with everything in it when this object goes (the end of the run).
class StateDirectory {
 public:
  /// dataDir: the --data-dir given, made with mode 0700 (its missing parents too) when it is
  /// missing; "" for a fresh temporary directory under $TMPDIR (or /tmp). Makes the folders of
  /// the layout below it. Fails naming the directory it cannot make.
  static Result<StateDirectory> Open(const std::string& dataDir);
  StateDirectory(StateDirectory&& other) noexcept;
  StateDirectory& operator=(StateDirectory&&) = delete;
  StateDirectory(const StateDirectory&) = delete;
  ~StateDirectory();

  const StateLayout& layout() const { return layout_; }

 private:
  StateDirectory(StateLayout layout, bool temporary)
      : layout_(std::move(layout)), temporary_(temporary) {}

  StateLayout layout_;
  bool temporary_;
};

}  // namespace nimbo::emulator
