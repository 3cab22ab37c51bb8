// The resources of a model file ("resources": "cpu" and "memory") as a deployment applies them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/value.h"

namespace nimbo::emulator {

/// A memory quantity as a model file writes it, in bytes, rounded up: a decimal number
/// ("268435456", "0.5") with an optional exponent ("1e9") or suffix, binary ("Ki", "Mi", "Gi",
/// "Ti", "Pi", "Ei") or decimal ("k", "M", "G", "T", "P", "E"). Nothing for any other text, for
/// 0, and for more than 2^63 bytes.
std::optional<std::uint64_t> ParseMemoryQuantity(std::string_view text);

/// The limits of a deployment whose model file says nothing of them, and those it never says.
inline constexpr std::uint64_t kDefaultMemoryBytes = std::uint64_t{1} << 30;  // 1Gi
inline constexpr const char* kDefaultMemoryText = "1Gi";
/// Processes and threads (each thread counts) in a sandbox at once: a driver serves each
/// connection on a thread of its own, and the cap ends a fork bomb early.
inline constexpr unsigned kProcessCap = 256;
/// The sizes of a sandbox's private /tmp and /dev/shm (memory, which no process limit counts).
inline constexpr std::uint64_t kTmpBytes = std::uint64_t{128} << 20;
inline constexpr std::uint64_t kShmBytes = std::uint64_t{64} << 20;

/// How a deployment runs, as far as its limits go.
enum class Isolation {
  kSandbox,            // in a sandbox, with the cap on processes
  kSandboxWithoutCap,  // in a sandbox, where the kernel does not count the user's processes
  kNone,               // without a sandbox (--no-sandbox)
};

/// What a deployment does with a model file's resources.
struct ResourceLimits {
  std::uint64_t memoryBytes = kDefaultMemoryBytes;  // each process's address space (RLIMIT_AS)
  unsigned processes = 0;                           // 0: not capped
  std::uint64_t tmpBytes = kTmpBytes, shmBytes = kShmBytes;
  std::vector<std::string> lines;  // for the model's log: what is limited and what is not
};

/// The limits of a model file (after its defaults): "memory" (else kDefaultMemoryBytes) becomes a
/// limit on the address space of each process of the deployment (RLIMIT_AS, which needs no
/// privileges and counts shared mappings too); in a sandbox the processes are capped at
/// kProcessCap; "cpu" is shown, not enforced (that needs a control group, which an ordinary user
/// cannot make), nor is the disk the deployment writes.
ResourceLimits LimitsOf(const Value& config, Isolation isolation);

}  // namespace nimbo::emulator
