#include "process_records.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "pids_group.h"
#include "process_table.h"
#include "util/file_descriptor.h"
#include "util/os_error.h"

namespace nimbo::emulator {
namespace {

std::optional<ProcessRecord> ReadRecord(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json json = nlohmann::json::parse(text.str(), nullptr, false);
  if (!json.is_object()) return std::nullopt;
  try {
    ProcessRecord record;
    record.key = {json.at("user").get<std::string>(), json.at("name").get<std::string>(),
                  json.at("tag").get<std::string>()};
    record.pid = json.at("pid").get<pid_t>();
    record.group = json.at("group").get<bool>();
    record.startTicks = json.at("start").get<std::uint64_t>();
    record.boot = json.at("boot").get<std::string>();
    record.pidsGroup = json.value("pids_group", "");
    if (record.pid <= 1) return std::nullopt;
    return record;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Ends what the record names, when it is still that process, and waits (a few seconds at most)
// for its end. Whether it ended something.
bool EndRecorded(const ProcessRecord& record) {
  if (record.boot.empty() || record.boot != BootId()) return false;
  Result<HeldProcess> held = HeldProcess::HoldStartedAt(record.pid, record.startTicks);
  if (!held) return false;
  // While the leader is held (it runs), its group's id cannot be taken by another group.
  if (record.group) ::kill(-record.pid, SIGKILL);
  if (!held->Signal(SIGKILL)) return false;
  // A sandbox's first process ends once every other process inside has.
  pollfd ended{held->fd(), POLLIN, 0};
  ::poll(&ended, 1, 5000);
  return true;
}

// The group of the pids controller a record names, removed: ended, or left empty by a killed
// emulator. Only one of the emulator's own (by its name).
void RemoveRecordedGroup(const ProcessRecord& record) {
  const std::filesystem::path group(record.pidsGroup);
  if (group.is_absolute() && group.filename().native().starts_with("nimbo-emulator-")) {
    RemovePidsGroup(record.pidsGroup);
  }
}

}  // namespace

Result<> WriteProcessRecord(const std::string& path, const ProcessRecord& record) {
  const nlohmann::json json = {{"user", record.key.user}, {"name", record.key.name},
                               {"tag", record.key.tag},   {"pid", record.pid},
                               {"group", record.group},   {"start", record.startTicks},
                               {"boot", record.boot},     {"pids_group", record.pidsGroup}};
  const std::string temporary = path + ".new";
  FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file) return Fail(PathError("open", temporary, errno));
  if (Result<> written = WriteAll(file.get(), json.dump() + "\n", temporary); !written) {
    return written;
  }
  if (Result<> closed = file.Close(temporary); !closed) return closed;
  if (::rename(temporary.c_str(), path.c_str()) != 0) return Fail(PathError("rename", path, errno));
  return {};
}

std::vector<ProcessRecord> EndLeftoverProcesses(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<ProcessRecord> ended;
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    files.push_back(it->path());
  }
  for (const fs::path& file : files) {
    if (file.extension() != ".record") continue;
    std::optional<ProcessRecord> record = ReadRecord(file);
    if (!record) continue;
    if (EndRecorded(*record)) ended.push_back(*record);
    RemoveRecordedGroup(*record);
  }
  for (const fs::path& file : files) fs::remove(file, ec);
  return ended;
}

}  // namespace nimbo::emulator
