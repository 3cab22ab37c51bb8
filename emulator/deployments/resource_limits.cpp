/*
 * Turns the memory and cpu entries of a model file into the numbers a deployment is limited by,
 * along with log lines that say what is enforced and what is not. A quantity is parsed in integers
 * only: its digits and the scale of its fraction are collected first, the suffix becomes a
 * multiplier, and a single division at the end rounds up. Text that does not parse leaves the
 * default limit in place and is reported in a line, so a bad quantity does not make the call fail.
 */
#include "resource_limits.h"

#include <array>
#include <utility>

#include "model/normalise.h"

namespace nimbo::emulator {
namespace {

using Wide = unsigned __int128;

// The largest quantity accepted, itself included: "8Ei" is 8 * 2^60 = 2^63 and passes, one byte
// more does not.
constexpr std::uint64_t kLargest = std::uint64_t{1} << 63;

// The multiplier of a suffix, and whether it is an exponent ("e"/"E" followed by digits).
std::optional<Wide> SuffixMultiplier(std::string_view suffix) {
  static constexpr std::array<std::pair<std::string_view, int>, 6> kBinary = {
      {{"Ki", 10}, {"Mi", 20}, {"Gi", 30}, {"Ti", 40}, {"Pi", 50}, {"Ei", 60}}};
  static constexpr std::array<std::pair<std::string_view, int>, 6> kDecimal = {
      {{"k", 3}, {"M", 6}, {"G", 9}, {"T", 12}, {"P", 15}, {"E", 18}}};
  auto power10 = [](int n) {
    Wide value = 1;
    while (n-- > 0) value *= 10;
    return value;
  };
  if (suffix.empty()) return 1;
  for (const auto& [name, shift] : kBinary) {
    if (suffix == name) return Wide{1} << shift;
  }
  for (const auto& [name, exponent] : kDecimal) {
    if (suffix == name) return power10(exponent);
  }
  // A lone "E" was already taken as the decimal suffix above, so an "E" that gets here needs
  // digits after it. At most two are allowed, which keeps exponent below 100.
  if ((suffix[0] == 'e' || suffix[0] == 'E') && suffix.size() >= 2 && suffix.size() <= 3) {
    int exponent = 0;
    for (char c : suffix.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      exponent = exponent * 10 + (c - '0');
    }
    // 10^18 is below 2^60, so the bound on the multiplier that the caller's arithmetic relies on
    // holds for exponents too; "1e19" is refused.
    if (exponent <= 18) return power10(exponent);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> ParseMemoryQuantity(std::string_view text) {
  // The number: digits with at most one ".", at most 19 digits in all, so that digits <
  // 10^19 < 2^64 and, with a multiplier of at most 2^60, every product fits 128 bits.
  Wide digits = 0;
  // Ten to the number of digits after the point: "1.5Ki" gives digits 15 and fractionScale 10.
  Wide fractionScale = 1;
  int count = 0;
  bool point = false;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    // Whatever stops the loop starts the suffix, a second "." included: "1.5.2" leaves ".2", which
    // no suffix matches.
    if (c < '0' || c > '9') break;
    // Leading zeros count towards the 19 digits as well.
    if (++count > 19) return std::nullopt;
    digits = digits * 10 + static_cast<unsigned>(c - '0');
    if (point) fractionScale *= 10;
  }
  // Without a digit there is no number: this refuses an empty text, "." and a bare "Mi".
  if (count == 0) return std::nullopt;
  const std::optional<Wide> multiplier = SuffixMultiplier(text.substr(i));
  if (!multiplier) return std::nullopt;
  // Adding fractionScale - 1 before dividing rounds up: "1.5Ki" is (15 * 1024 + 9) / 10 = 1536
  // exactly, while "0.5" is (5 + 9) / 10 = 1 byte. Multiplying before dividing keeps the fraction
  // from being lost.
  const Wide bytes = (digits * *multiplier + fractionScale - 1) / fractionScale;
  if (bytes == 0 || bytes > kLargest) return std::nullopt;
  return static_cast<std::uint64_t>(bytes);
}

// limits starts out with the defaults of its type, so the branches below change a number only
// where the model file or the isolation calls for another one.
ResourceLimits LimitsOf(const Value& config, Isolation isolation) {
  ResourceLimits limits;
  const Value* resources = config.Find("resources");
  const Value* memory = resources != nullptr ? resources->Find("memory") : nullptr;
  const Value* cpu = resources != nullptr ? resources->Find("cpu") : nullptr;
  const std::string each = isolation == Isolation::kNone ? "each process of the driver"
                                                         : "each process of the deployment";
  const std::string defaultLimit = each + " may map at most " +
                                   std::to_string(kDefaultMemoryBytes) + " bytes (the default, " +
                                   kDefaultMemoryText + ")";
  if (memory != nullptr && !memory->IsList() && !memory->IsMap()) {
    const std::string text = ScalarText(*memory);
    // The line shows the text as written beside the bytes it came to, so a reader of the log can
    // see how a suffix or a fraction was taken.
    if (const auto bytes = ParseMemoryQuantity(text)) {
      limits.memoryBytes = *bytes;
      limits.lines.push_back("memory " + text + ": " + each + " may map at most " +
                             std::to_string(*bytes) + " bytes");
    } else {
      limits.lines.push_back("memory " + text +
                             " is not a quantity of bytes (such as 512Mi or 1Gi): " + defaultLimit);
    }
  } else {
    limits.lines.push_back("no memory resource: " + defaultLimit);
  }
  if (cpu != nullptr && !cpu->IsList() && !cpu->IsMap()) {
    limits.lines.push_back("cpu " + ScalarText(*cpu) + ": recorded, not enforced");
  }
  // Only the first case sets processes; in the other two it stays 0, which means not capped, and
  // the line gives the reason.
  switch (isolation) {
    case Isolation::kSandbox:
      limits.processes = kProcessCap;
      limits.lines.push_back("at most " + std::to_string(kProcessCap) +
                             " processes and threads run in the deployment at once");
      break;
    case Isolation::kSandboxWithoutCap:
      limits.lines.push_back(
          "the number of processes is not capped: the kernel does not count the processes of "
          "root (run the emulator as another user for the cap)");
      break;
    case Isolation::kNone:
      limits.lines.push_back("the number of processes is not capped without a sandbox");
      break;
  }
  // Shifting right by 20 turns bytes into MiB: kTmpBytes shows as 128 and kShmBytes as 64. Without
  // a sandbox there are no private folders, so no sizes are named.
  const std::string memoryOutside = isolation == Isolation::kNone
                                        ? "memory that no process maps (files in /tmp or /dev/shm)"
                                        : "memory that no process maps (files in /tmp, at most " +
                                              std::to_string(kTmpBytes >> 20) +
                                              " MiB, and /dev/shm, at most " +
                                              std::to_string(kShmBytes >> 20) + " MiB)";
  limits.lines.push_back("not enforced: CPU time, the disk space the deployment's folder takes, " +
                         memoryOutside);
  return limits;
}

}  // namespace nimbo::emulator
