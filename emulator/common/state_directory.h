// The one directory that holds everything the emulator keeps, and where each thing lives in it,
// named in this one place.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/file_descriptor.h"

namespace nimbo::emulator {

struct StateLayout {
  std::filesystem::path root;          // --data-dir, absolute, or a temporary directory
  std::filesystem::path database;      // ROOT/emulator.sqlite3: users, tokens, models
  std::filesystem::path certificates;  // ROOT: identity-ca.pem, identity-cert.pem, identity-key.pem
  std::filesystem::path git;           // ROOT/git/USER/NAME.git: the hosted repositories
  std::filesystem::path storage;       // ROOT/storage/objects/USER/NAME/PATH: the stored assets
  std::filesystem::path deployments;   // ROOT/deployments/USER/NAME/TAG: what deployments run
  std::filesystem::path logs;          // ROOT/logs/FOLDER: each model's log (model_logs.h)
  std::filesystem::path spaceReserve;  // ROOT/space-reserve: room kept for a full disk
  std::filesystem::path runtime;       // ROOT/runtime: the drivers' sockets and process records
  std::filesystem::path clientConfig;  // ROOT/nimbo-config.json: NIMBO_CONFIG of exec and env
  std::filesystem::path lock;          // ROOT/emulator.lock: held by the run that uses ROOT
  std::filesystem::path addresses;     // ROOT/addresses.json: where that run's listeners are
  std::filesystem::path exportSocket;  // ROOT/export.sock: where that run takes export requests
  std::filesystem::path temporary;     // ROOT/temporary: marks a state that is removed at exit
};

/// Where everything lives below root.
StateLayout StateLayoutBelow(const std::filesystem::path& root);

/// What a StateDirectory is opened for.
enum class StateUse {
  // A run of the emulator: it holds the directory's lock for as long as it lives, and a second
  // run on the same directory is refused (the storage, the deployments and the store clear what
  // an earlier run left, which must never be what a running one is using).
  kRun,
  // `env`: the client's settings only, read beside a run that may hold the directory.
  kSettings,
};

/// The state directory of one run: the data directory the user chose, or a temporary one that is
/// removed with everything in it when this object goes (the end of the run).
///
/// A temporary state holds the password database and the identity provider's key, and a run
/// killed with SIGKILL cannot remove it. So it carries a marker, and its run holds the lock on it
/// from before the marker is made: a temporary state with the marker whose lock nobody holds was
/// left by a run that has ended, and the next run that makes a temporary state removes it.
class StateDirectory {
 public:
  /// dataDir: the --data-dir given, made with mode 0700 (its missing parents too) when it is
  /// missing; "" for a fresh temporary directory under $TMPDIR (or /tmp), after removing the
  /// temporary states that ended runs left there (see removedLeftovers()). Makes the folders of
  /// the layout below it, and takes every permission of group and others from what is below it
  /// already (an older data directory: files 0644 become 0600, folders 0755 become 0700). What
  /// the emulator writes later is private too: it runs with the file mode mask 077. Fails naming
  /// the directory it cannot make or keep private, or, for StateUse::kRun, saying that another
  /// run uses it.
  static Result<StateDirectory> Open(const std::string& dataDir, StateUse use = StateUse::kRun);
  StateDirectory(StateDirectory&& other) noexcept;
  StateDirectory& operator=(StateDirectory&&) = delete;
  StateDirectory(const StateDirectory&) = delete;
  ~StateDirectory();

  const StateLayout& layout() const { return layout_; }
  /// Whether the directory is removed at the end of the run.
  bool temporary() const { return temporary_; }
  /// The temporary states of ended runs that Open removed.
  const std::vector<std::filesystem::path>& removedLeftovers() const { return removedLeftovers_; }

 private:
  StateDirectory(StateLayout layout, bool temporary)
      : layout_(std::move(layout)), temporary_(temporary) {}

  StateLayout layout_;
  bool temporary_;
  FileDescriptor lock_;  // the lock on layout_.lock; let go after a temporary state is removed
  std::vector<std::filesystem::path> removedLeftovers_;
};

/// Whether a run of the emulator holds the lock of the state directory below layout.root now.
bool HeldByRun(const StateLayout& layout);

/// Removes dir when it is a temporary state whose run has ended: it carries the marker and no run
/// holds its lock. waitForRun: wait until the run that holds the lock lets go of it (a run that
/// is ending), rather than leaving the directory. Whether dir was removed.
bool RemoveEndedTemporaryState(const std::filesystem::path& dir, bool waitForRun);

}  // namespace nimbo::emulator
