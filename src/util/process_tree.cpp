#include "util/process_tree.h"

#include <dirent.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

namespace nimbo {

namespace {

struct ProcessEntry {
  pid_t parent = 0;
  bool ended = false;  // a zombie, or a process on its way out
};

// The parent and state of a process from /proc/PID/stat: "PID (COMMAND) STATE PPID ...", where
// COMMAND may hold spaces and parentheses, so the fields after it are read from its last ")".
bool ReadEntry(const std::string& pid, ProcessEntry& entry) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 1));
  char state = 0;
  long parent = 0;
  if (!(fields >> state >> parent)) return false;
  entry.parent = static_cast<pid_t>(parent);
  entry.ended = state == 'Z' || state == 'X';
  return true;
}

std::map<pid_t, ProcessEntry> ProcessTable() {
  std::map<pid_t, ProcessEntry> table;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return table;
  while (const dirent* item = ::readdir(proc.get())) {
    const std::string_view name(item->d_name);
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    ProcessEntry entry;
    if (ReadEntry(std::string(name), entry)) table.emplace(pid, entry);
  }
  return table;
}

}  // namespace

std::vector<pid_t> LiveDescendants(pid_t ancestor) {
  const std::map<pid_t, ProcessEntry> table = ProcessTable();
  std::multimap<pid_t, pid_t> children;
  for (const auto& [pid, entry] : table) children.emplace(entry.parent, pid);
  std::vector<pid_t> found;
  std::vector<pid_t> below{ancestor};
  // A process id taken over while /proc was read could make a loop of parents: each once.
  std::set<pid_t> seen{ancestor};
  for (std::size_t next = 0; next < below.size(); ++next) {
    auto [first, last] = children.equal_range(below[next]);
    for (auto it = first; it != last; ++it) {
      if (!seen.insert(it->second).second) continue;
      below.push_back(it->second);
      if (!table.at(it->second).ended) found.push_back(it->second);
    }
  }
  return found;
}

}  // namespace nimbo
