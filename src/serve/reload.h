// What `nimbo serve --watch` decides apart from processes and sockets: when the changes to the
// working tree have settled into one reload, which files it names, and the lines it prints.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace nimbo {

/// How long the tree must stay quiet after a change before the serve reloads: an editor's save of
/// several files, or a checkout, is one reload.
inline constexpr std::chrono::milliseconds kSettleQuiet{300};
/// The longest a reload waits for the tree to settle: one that keeps changing still reloads.
inline constexpr std::chrono::milliseconds kSettleAtMost{3000};

/// The changes one reload takes in.
struct ChangedFiles {
  std::set<std::string> paths;  // relative to the working tree's root
  bool lost = false;            // more changed than `paths` names
};

/// Gathers the changes to the working tree until they settle: no change for `quiet`, or `atMost`
/// since the first of them.
class ChangeSettler {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ChangeSettler(Clock::duration quiet = kSettleQuiet,
                         Clock::duration atMost = kSettleAtMost)
      : quiet_(quiet), atMost_(atMost) {}

  /// Notes changed paths seen at `now`; `lost`: the system dropped some (more changed). Nothing
  /// is noted when there are neither.
  void Note(const std::vector<std::string>& paths, bool lost, Clock::time_point now);
  /// Whether changes wait to be taken.
  bool Pending() const { return first_.has_value(); }
  /// When the changes waiting settle; nothing when none waits.
  std::optional<Clock::time_point> SettlesAt() const;
  bool Settled(Clock::time_point now) const;
  /// The changes waiting, which from now on wait no more.
  ChangedFiles Take();

 private:
  Clock::duration quiet_, atMost_;
  std::optional<Clock::time_point> first_, last_;
  ChangedFiles changes_;
};

/// "serve.py changed", "3 files changed" (or "files changed" when the count is not known).
std::string ChangeSummary(const ChangedFiles& changes);

/// "Reloaded in 0.8s: serve.py changed": the time from the start of the reload to the switch,
/// in tenths of a second.
std::string ReloadLine(std::chrono::steady_clock::duration took, const ChangedFiles& changes);

/// The block printed when a reload does not go through, and the previous driver serves on:
/// "Reload failed (serve.py changed): REASON" and a line saying what happens next.
std::string ReloadFailureBlock(const ChangedFiles& changes, std::string_view reason);

/// Whether a name in the working tree belongs to an editor's scratch files (a backup "x~", Vim's
/// swap files ".x.swp" and its write test "4913", Emacs's "#x#" and lock ".#x"), which no save
/// of the model's code is.
bool IsEditorScratchName(std::string_view name);

}  // namespace nimbo
