/*
 * Collects file changes until they settle, then words the outcome of the reload. Note opens a
 * window at the first change and moves its quiet end with each later one; SettlesAt and Settled
 * read that window, and Take hands over the batch and closes it. The line builders share
 * ChangeSummary, while IsEditorScratchName keeps no state.
 */
#include "serve/reload.h"

#include <algorithm>
#include <utility>

namespace nimbo {

void ChangeSettler::Note(const std::vector<std::string>& paths, bool lost, Clock::time_point now) {
  if (paths.empty() && !lost) return;
  changes_.paths.insert(paths.begin(), paths.end());
  changes_.lost = changes_.lost || lost;
  // Stays fixed until Take, so the atMost_ limit counts from the first change; only last_ moves.
  if (!first_) first_ = now;
  last_ = now;
}

std::optional<ChangeSettler::Clock::time_point> ChangeSettler::SettlesAt() const {
  if (!first_) return std::nullopt;
  // With the default limits, changes at 0, 200 and 400 ms settle at 700; a change every 200 ms
  // without end settles at 3000.
  return std::min(*last_ + quiet_, *first_ + atMost_);
}

bool ChangeSettler::Settled(Clock::time_point now) const {
  const auto at = SettlesAt();
  return at && now >= *at;
}

ChangedFiles ChangeSettler::Take() {
  first_.reset();
  last_.reset();
  return std::exchange(changes_, ChangedFiles{});
}

std::string ChangeSummary(const ChangedFiles& changes) {
  if (changes.lost || changes.paths.empty()) return "files changed";
  if (changes.paths.size() == 1) return *changes.paths.begin() + " changed";
  return std::to_string(changes.paths.size()) + " files changed";
}

std::string ReloadLine(std::chrono::steady_clock::duration took, const ChangedFiles& changes) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  // Rounds to the nearest tenth: 849 ms gives 8, 850 ms gives 9.
  const long long tenths = (std::max<long long>(millis, 0) + 50) / 100;
  return "Reloaded in " + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) +
         "s: " + ChangeSummary(changes);
}

std::string ReloadFailureBlock(const ChangedFiles& changes, std::string_view reason) {
  return "Reload failed (" + ChangeSummary(changes) + "): " + std::string(reason) +
         "\nThe previous driver serves on; the next change is tried again.\n";
}

bool IsEditorScratchName(std::string_view name) {
  const auto ends = [name](std::string_view end) { return name.ends_with(end); };
  if (name.empty()) return false;
  if (ends("~") || name == "4913") return true;
  if (name.starts_with(".#")) return true;
  // A lone "#" is its own first and last character, hence the size check.
  if (name.size() >= 2 && name.front() == '#' && name.back() == '#') return true;
  // Vim's swap files: ".NAME.swp", then ".swo", ".swn" and on (and ".swx" for its check).
  const std::size_t n = name.size();
  return name.front() == '.' && n > 5 && name.substr(n - 4, 3) == ".sw" && name[n - 1] >= 'a' &&
         name[n - 1] <= 'z';
}

}  // namespace nimbo
