#include "common/state_export.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/file_descriptor.h"
#include "util/json.h"
#include "util/os_error.h"
#include "util/scope_exit.h"

namespace nimbo::emulator {

namespace {

namespace fs = std::filesystem;

constexpr const char* kManifestName = "manifest.json";
constexpr const char* kKind = "nimbo-emulator state";
// What an export holds, each at the same path below the export as below the state directory.
constexpr const char* kDatabaseName = "emulator.sqlite3";
constexpr const char* kGitName = "git";
constexpr const char* kStoredAssetsName = "storage/objects";
constexpr const char* kLogsName = "logs";

Result<> MakePrivateFolder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(PathError("mkdir", dir.string(), errno));
  }
  return {};
}

// Copies one file into a new file at to, mode 0600. Whether it was there to copy: a file gone
// since its folder was read (a log segment dropped, an upload replaced) is left out.
Result<bool> CopyFile(const fs::path& from, const fs::path& to) {
  FileDescriptor in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) {
    if (errno == ENOENT) return false;
    return Fail(PathError("open", from.string(), errno));
  }
  FileDescriptor out(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return Fail(PathError("open", to.string(), errno));
  if (Result<std::uint64_t> copied = CopyAll(in.get(), out.get(), from.string(), to.string());
      !copied) {
    return std::unexpected(copied.error());
  }
  if (Result<> closed = out.Close(to.string()); !closed) return std::unexpected(closed.error());
  return true;
}

// Copies the folder from into to (made when missing): folders 0700, files 0600; links and other
// kinds of entries are left out. In a Git repository (a folder named NAME.git) its objects go
// last: the references copied before them name only objects that are there by then (a push
// adds its objects before it moves a reference, and objects are only ever added).
Result<> CopyTree(const fs::path& from, const fs::path& to) {
  if (Result<> made = MakePrivateFolder(to); !made) return made;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(PathError("read", from.string(), ec.value()));
  }
  const bool repository = from.extension() == ".git";
  std::ranges::sort(entries,
                    [repository](const fs::directory_entry& a, const fs::directory_entry& b) {
                      const bool aLast = repository && a.path().filename() == "objects";
                      const bool bLast = repository && b.path().filename() == "objects";
                      return std::pair(aLast, a.path()) < std::pair(bLast, b.path());
                    });
  for (const fs::directory_entry& entry : entries) {
    const fs::path target = to / entry.path().filename();
    const fs::file_status status = entry.symlink_status(ec);
    if (ec) continue;  // gone since the folder was read
    if (fs::is_directory(status)) {
      if (Result<> copied = CopyTree(entry.path(), target); !copied) return copied;
    } else if (fs::is_regular_file(status)) {
      if (Result<bool> copied = CopyFile(entry.path(), target); !copied) {
        return std::unexpected(copied.error());
      }
    }
  }
  return {};
}

Result<> WriteManifest(const fs::path& folder) {
  const nlohmann::json manifest = {{"kind", kKind}, {"format", kExportFormat}};
  const fs::path path = folder / kManifestName;
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) return Fail(PathError("open", path.string(), errno));
  if (Result<> written = WriteAll(file.get(), manifest.dump(2) + "\n", path.string()); !written) {
    return written;
  }
  return file.Close(path.string());
}

// The format of the export at folder; fails when folder holds no manifest of an export.
Result<int> ExportFormatOf(const fs::path& folder) {
  const fs::path path = folder / kManifestName;
  const std::string notAnExport = folder.string() +
                                  " is not an export of nimbo-emulator (it has no " +
                                  kManifestName + " of one)";
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT || errno == ENOTDIR) return Fail(notAnExport);
    return Fail(PathError("open", path.string(), errno));
  }
  Result<std::string> text = ReadAll(file.get(), path.string(), 64 * 1024);
  if (!text) return std::unexpected(text.error());
  Result<nlohmann::json> manifest = ParseJson(*text);
  if (!manifest || !manifest->is_object() || manifest->value("kind", "") != kKind ||
      !manifest->contains("format") || !(*manifest)["format"].is_number_integer()) {
    return Fail(notAnExport);
  }
  return (*manifest)["format"].get<int>();
}

// Puts the whole export at made in target's place; what target held (an earlier export) goes
// only once the new one stands there.
Result<> PutInPlace(const fs::path& made, const fs::path& target) {
  if (::rename(made.c_str(), target.c_str()) == 0) return {};
  if (errno != EEXIST && errno != ENOTEMPTY) return Fail(PathError("rename", made.string(), errno));
  // Swapped in one step where the file system can; else the earlier one is moved aside first.
  if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return Fail(PathError("rename", made.string(), errno));
    std::string aside =
        (target.parent_path() / ("." + target.filename().string() + ".old-XXXXXX")).string();
    if (::mkdtemp(aside.data()) == nullptr) return Fail(PathError("mkdtemp", aside, errno));
    if (::rename(target.c_str(), aside.c_str()) != 0) {
      const int err = errno;
      ::rmdir(aside.c_str());
      return Fail(PathError("rename", target.string(), err));
    }
    if (::rename(made.c_str(), target.c_str()) != 0) {
      const int err = errno;
      (void)::rename(aside.c_str(), target.c_str());
      return Fail(PathError("rename", made.string(), err));
    }
    std::error_code ignored;
    fs::remove_all(aside, ignored);
    return {};
  }
  // made now names the earlier export.
  std::error_code ignored;
  fs::remove_all(made, ignored);
  return {};
}

}  // namespace

Result<> ExportState(const StateLayout& layout, Store& store, const fs::path& target) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(target, ec).lexically_normal();
  const fs::path destination =
      absolute.has_filename() ? absolute : absolute.parent_path();  // "DIR/" names DIR
  const std::string failed = "cannot export the state into " + destination.string() + ": ";
  struct stat info {};
  if (::lstat(destination.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode) || !ExportFormatOf(destination)) {
      return Fail(failed +
                  "it exists and is not an export of nimbo-emulator, which is all an "
                  "export replaces");
    }
  }
  // Beside the target, on its file system: the rename that puts it in place moves nothing.
  std::string partial =
      (destination.parent_path() / ("." + destination.filename().string() + ".partial-XXXXXX"))
          .string();
  if (::mkdtemp(partial.data()) == nullptr) {
    return Fail(failed + PathError("mkdtemp", partial, errno));
  }
  bool placed = false;
  const ScopeExit removePartial([&] {
    std::error_code ignored;
    if (!placed) fs::remove_all(partial, ignored);
  });
  const fs::path made = partial;
  // The database first: every file it names is there already, and is copied after it.
  Result<> written = store.BackupTo((made / kDatabaseName).string());
  if (written) written = MakePrivateFolder(made / "storage");
  for (const auto& [from, name] :
       {std::pair{layout.git, kGitName}, std::pair{layout.storage / "objects", kStoredAssetsName},
        std::pair{layout.logs, kLogsName}}) {
    if (written) written = CopyTree(from, made / name);
  }
  // The manifest last: a folder without it is never taken for an export.
  if (written) written = WriteManifest(made);
  if (written) {
    FileDescriptor folder(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder || ::syncfs(folder.get()) != 0) written = Fail(PathError("sync", partial, errno));
  }
  if (written) written = PutInPlace(made, destination);
  if (!written) return Fail(failed + written.error().message);
  placed = true;
  return {};
}

Result<> ImportState(const fs::path& source, const StateLayout& layout) {
  const std::string failed = "cannot import " + source.string() + ": ";
  Result<int> format = ExportFormatOf(source);
  if (!format) return Fail(failed + format.error().message);
  if (*format > kExportFormat) {
    return Fail(failed + "it is an export of format " + std::to_string(*format) +
                ", newer than this nimbo-emulator reads (" + std::to_string(kExportFormat) +
                "); import it with the nimbo-emulator that made it");
  }
  struct stat info {};
  if (::lstat(layout.database.c_str(), &info) == 0) {
    return Fail(failed + "the state directory " + layout.root.string() +
                " holds a database already; an import starts a fresh one");
  }
  Result<bool> copied = CopyFile(source / kDatabaseName, layout.database);
  if (copied && !*copied) copied = Fail(source.string() + " holds no " + kDatabaseName);
  if (!copied) return Fail(failed + copied.error().message);
  for (const auto& [to, name] :
       {std::pair{layout.git, kGitName}, std::pair{layout.storage / "objects", kStoredAssetsName},
        std::pair{layout.logs, kLogsName}}) {
    if (Result<> done = CopyTree(source / name, to); !done) {
      return Fail(failed + done.error().message);
    }
  }
  return {};
}

}  // namespace nimbo::emulator
