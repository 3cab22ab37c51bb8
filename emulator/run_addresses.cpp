/*
 * Passes a run's listener addresses between processes through one small JSON file in the state
 * directory. The running side builds them with AddressesOf and stores them with WriteRunAddresses;
 * another process polls with ReadRunAddresses, which trusts the file only while a run holds the
 * directory.
 */
#include "run_addresses.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <nlohmann/json.hpp>

#include "util/file_descriptor.h"
#include "util/json.h"
#include "util/os_error.h"

namespace nimbo::emulator {

namespace {

constexpr auto kReadPoll = std::chrono::milliseconds(50);
constexpr std::size_t kLargestFile = 64 * 1024;

// The file of a run holding the directory; none when no run holds it or it has not written one.
Result<std::optional<RunAddresses>> ReadIfRunning(const StateLayout& layout) {
  // The hold is checked before the file, because a file by itself does not show that its run is
  // still there.
  if (!HeldByRun(layout)) return std::nullopt;
  const std::string path = layout.addresses.string();
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) {
    // The run has started but has not renamed its file into place yet: reported as none, so the
    // caller polls on. Other open errors end the wait.
    if (errno == ENOENT) return std::nullopt;
    return Fail(PathError("open", path, errno));
  }
  Result<std::string> text = ReadAll(file.get(), path, kLargestFile);
  if (!text) return std::unexpected(text.error());
  Result<nlohmann::json> json = ParseJson(*text);
  // Hands out pointers into `json`, which stay valid until the values are copied on return. Bad
  // JSON, a missing member and a member that is no string all give null, and so the one failure
  // below.
  const auto field = [&json](const char* name) -> const std::string* {
    if (!json || !json->is_object()) return nullptr;
    auto it = json->find(name);
    return it != json->end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string *service = field("service"), *website = field("website"),
                    *identity = field("identity");
  if (service == nullptr || website == nullptr || identity == nullptr) {
    return Fail(path + " does not hold the addresses of the emulator's listeners");
  }
  return RunAddresses{*service, *website, *identity};
}

}  // namespace

RunAddresses AddressesOf(const Listener& api, const Listener& website, const Listener& identity) {
  return {"http://" + LocalAddressOf(api.host, api.port),
          "http://" + LocalAddressOf(website.host, website.port),
          LocalAddressOf(identity.host, identity.port)};
}

Result<> WriteRunAddresses(const StateLayout& layout, const RunAddresses& addresses) {
  const nlohmann::json json = {{"service", addresses.service},
                               {"website", addresses.website},
                               {"identity", addresses.identity}};
  const std::string path = layout.addresses.string();
  // Written beside the target, so that the rename replaces it in one step and a reader sees the
  // old file or the whole new one.
  const std::string partial = path + ".partial";
  FileDescriptor file(
      ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) return Fail(PathError("open", partial, errno));
  Result<> written = WriteAll(file.get(), json.dump() + "\n", partial);
  if (written) written = file.Close(partial);
  if (!written) {
    ::unlink(partial.c_str());
    return written;
  }
  if (::rename(partial.c_str(), path.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int error = errno;
    ::unlink(partial.c_str());
    return Fail(PathError("rename", partial, error));
  }
  return {};
}

Result<std::optional<RunAddresses>> ReadRunAddresses(const StateLayout& layout,
                                                     std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    Result<std::optional<RunAddresses>> addresses = ReadIfRunning(layout);
    // The deadline is tested after a read, so a wait of 0 still reads once. With 120 ms the reads
    // fall at about 0, 50, 100 and 150 ms.
    if (!addresses || *addresses || std::chrono::steady_clock::now() >= deadline) return addresses;
    std::this_thread::sleep_for(kReadPoll);
  }
}

}  // namespace nimbo::emulator
