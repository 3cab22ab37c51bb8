/*
 * Reads a process's parent, start time and namespace ids from the text files under /proc, and
 * pairs them with a pidfd so that a process can be told from a later one with the same id. Both
 * ways to hold a process open the descriptor first, read the facts next, and then check that the
 * process still runs; in that order the facts must be those of the process held. Finding a
 * sandbox's driver builds on this: it walks the children of the held first process and holds the
 * one whose innermost id matches.
 */
#include "process_table.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/os_error.h"

namespace nimbo::emulator {
namespace {

// A file that cannot be opened reads as an empty string, so callers see a vanished process as
// missing fields, not as an error.
std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The whole text must be the number: "12a" fails although from_chars has by then stored 12 in out,
// so out counts only when this returns true.
template <typename Number>
bool ParseNumber(std::string_view text, Number& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The whitespace-separated words of text.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\n') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// The words after "Name:" on its line of /proc/PID/status.
std::vector<std::string_view> StatusField(std::string_view status, std::string_view name) {
  std::size_t at = 0;
  while (at < status.size()) {
    // The last line may lack a line break: find then gives npos, and min cuts it to the end of the
    // text.
    const std::size_t end = std::min(status.find('\n', at), status.size());
    const std::string_view line = status.substr(at, end - at);
    // The colon check keeps a longer name that merely begins with this one from matching.
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return Words(line.substr(name.size() + 1));
    }
    at = end + 1;
  }
  return {};
}

FileDescriptor OpenProcessDescriptor(pid_t pid) {
  return FileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool DescriptorEnded(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;  // readable (ended), or an error: never signal it then
}

}  // namespace

std::optional<ProcessFacts> ReadProcessFacts(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  const std::string stat = ReadSmallFile(base + "/stat");
  // The command's name, in parentheses, may hold anything: the fields follow its last ")".
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // The first word here is field 3, so field n is at index n - 3: ppid at 1, starttime at 19,
  // which is why at least 20 words are required.
  const std::vector<std::string_view> fields = Words(std::string_view(stat).substr(close + 1));
  // state is the 3rd field, ppid the 4th, starttime the 22nd.
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  ProcessFacts facts;
  if (!ParseNumber(fields[1], facts.parent) || !ParseNumber(fields[19], facts.startTicks)) {
    return std::nullopt;
  }
  // When this file is unreadable the facts are still returned, with namespaceIds empty; a caller
  // must check for that before taking the last id.
  const std::string status = ReadSmallFile(base + "/status");  // outlives the views into it
  for (std::string_view id : StatusField(status, "NSpid")) {
    pid_t value = 0;
    if (ParseNumber(id, value)) facts.namespaceIds.push_back(value);
  }
  return facts;
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  const std::string id = std::to_string(pid);
  std::vector<pid_t> children;
  const std::string listed = "/proc/" + id + "/task/" + id + "/children";
  // Asking for access first tells a missing list from an empty one: a process without children
  // returns here and does not set off the scan of /proc below.
  if (::access(listed.c_str(), R_OK) == 0) {
    const std::string text = ReadSmallFile(listed);  // outlives the views into it
    for (std::string_view word : Words(text)) {
      pid_t child = 0;
      if (ParseNumber(word, child)) children.push_back(child);
    }
    return children;
  }
  // A kernel without the list (CONFIG_PROC_CHILDREN): every process's parent, looked up.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    pid_t other = 0;
    // Entries such as "self" or "meminfo" are not numbers and are passed over.
    if (!ParseNumber(it->path().filename().native(), other)) continue;
    const std::optional<ProcessFacts> facts = ReadProcessFacts(other);
    if (facts && facts->parent == pid) children.push_back(other);
  }
  return children;
}

std::string BootId() {
  // The file ends in a line break, cut off here so that the id is the bare text that records store
  // and compare.
  std::string id = ReadSmallFile("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// Checking the parent is what catches an id that passed to another process before the descriptor
// was opened: the newcomer normally has a different parent.
Result<HeldProcess> HeldProcess::Hold(pid_t pid, pid_t parent) {
  FileDescriptor descriptor = OpenProcessDescriptor(pid);
  if (!descriptor)
    return Fail("cannot hold process " + std::to_string(pid) + ": " + SystemErrorText(errno));
  const std::optional<ProcessFacts> facts = ReadProcessFacts(pid);
  // Still running after the facts were read: the facts are of the process held.
  if (!facts || facts->parent != parent || DescriptorEnded(descriptor.get())) {
    return Fail("process " + std::to_string(pid) + " is not the child of " +
                std::to_string(parent) + " it should be");
  }
  return HeldProcess(std::move(descriptor), pid);
}

// For a process known only from an earlier run: if id 4200 was recorded with start 900 and the
// process there now started at 5000, the start times differ and it is not held.
Result<HeldProcess> HeldProcess::HoldStartedAt(pid_t pid, std::uint64_t startTicks) {
  FileDescriptor descriptor = OpenProcessDescriptor(pid);
  if (!descriptor) return Fail("no process " + std::to_string(pid));
  const std::optional<ProcessFacts> facts = ReadProcessFacts(pid);
  if (!facts || facts->startTicks != startTicks || DescriptorEnded(descriptor.get())) {
    return Fail("process " + std::to_string(pid) + " is another one now");
  }
  return HeldProcess(std::move(descriptor), pid);
}

bool HeldProcess::Ended() const { return !descriptor_ || DescriptorEnded(descriptor_.get()); }

// The signal goes through the descriptor and not through pid_, so there is no moment at which the
// number could mean another process.
bool HeldProcess::Signal(int sig) const {
  if (!descriptor_) return false;
  return ::syscall(SYS_pidfd_send_signal, descriptor_.get(), sig, nullptr, 0) == 0;
}

std::optional<HeldProcess> HoldChildByInnerId(const HeldProcess& init, pid_t idInside) {
  if (!init || init.Ended()) return std::nullopt;
  for (pid_t child : ChildrenOf(init.pid())) {
    const std::optional<ProcessFacts> facts = ReadProcessFacts(child);
    if (!facts || facts->namespaceIds.empty() || facts->namespaceIds.back() != idInside) continue;
    // The facts above were read before anything was held, so the child may have ended since; Hold
    // checks the parentage again with the descriptor open, and a failure just moves on to the next
    // child.
    Result<HeldProcess> held = HeldProcess::Hold(child, init.pid());
    // The init still runs: its id was not taken over, so its child is the sandbox's.
    if (held && !init.Ended()) return std::move(*held);
  }
  return std::nullopt;
}

}  // namespace nimbo::emulator
