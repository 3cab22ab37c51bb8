// A one-line progress bar for byte counts on the console: the asset upload of a push shows one
// for all of its files together.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace nimbo {

/// The width of the bar's line in columns, whatever the terminal's width: narrow enough for any
/// terminal, so that redrawing it in place never wraps.
inline constexpr int kProgressLineWidth = 60;

/// A byte count for people: "%d B" below 1024 bytes, otherwise two decimals in "KiB", "MiB",
/// "GiB" or "TiB" (powers of 1024), in the largest unit that keeps the figure below 1024 after
/// rounding ("1.00 MiB", never "1024.00 KiB").
std::string FormatBytes(std::int64_t bytes);

/// Whole seconds (rounded down): "7s", "2m05s", "1h02m03s".
std::string FormatDuration(std::chrono::nanoseconds duration);

/// What one drawing of the bar shows.
struct ProgressFrame {
  std::int64_t current = 0;
  std::int64_t total = 0;
  std::chrono::nanoseconds elapsed{0};
  bool finished = false;
};

/// The bar's line, kProgressLineWidth columns: the percentage, the bar between brackets, the
/// current and total counts, and "ETA " with the time left while running ("ETA --" before the
/// first byte) or "in " with the elapsed time when finished; spaces fill it to the full width.
/// With colours the brackets are green and the cells are spaces on coloured backgrounds (filled:
/// green, the leading filled cell: bright green, empty: black), in ANSI escapes that take no
/// column; without (TERM=dumb, NO_COLOR, a pipe or a CI log) the filled cells are "=", the
/// leading one ">" and the empty ones spaces: "[=========>         ]".
std::string RenderProgressLine(const ProgressFrame& frame, bool colours);

/// Where and how the bar draws. The defaults (Stdout()) are what the console needs; tests pass
/// their own sink, clock and terminal answer.
struct ProgressBarOutput {
  /// Receives each piece of output, in order; called from the drawing thread while it runs.
  std::function<void(std::string_view)> write;
  /// On a terminal the line is redrawn in place whenever its text changes; elsewhere (a pipe, a
  /// file, a CI log) one line is written at most once a second, and a final line.
  bool isTerminal = false;
  bool colours = false;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;

  /// Standard output (flushed after every write, noting whether the line is left open: see
  /// util/console_line.h), a terminal when isatty says so, colours only on a terminal whose TERM
  /// is not "dumb" and with NO_COLOR unset or empty.
  static ProgressBarOutput Stdout();
};

/// A bar for a known total that draws itself from a thread of its own, every millisecond, while
/// the work reports its progress through Set from any one thread.
class ProgressBar {
 public:
  ProgressBar(std::int64_t total, ProgressBarOutput output);
  /// Stops the drawing thread; a line left open on a terminal is ended as Stop does.
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  /// Starts the clock, draws the first line and starts the drawing thread.
  void Start();
  /// The current count; safe to call while the drawing thread runs.
  void Set(std::int64_t current) { current_.store(current, std::memory_order_relaxed); }
  std::int64_t Current() const { return current_.load(std::memory_order_relaxed); }
  /// Draws the line once if its text changed (and, off a terminal, a second has passed since the
  /// last line). The drawing thread calls it every millisecond; without Start it may be called
  /// directly (tests).
  void Tick();
  /// The work is done: stops the thread and draws the final line with the elapsed time, ending
  /// it with a line break.
  void Finish();
  /// The work failed: stops the thread and leaves the last state on screen, its line ended, so
  /// that whatever is printed next starts on a line of its own.
  void Stop();

 private:
  void StopThread();
  void Write(const std::string& text, bool endLine);
  std::string Render(bool finished) const;

  const std::int64_t total_;
  ProgressBarOutput output_;
  std::atomic<std::int64_t> current_{0};
  std::chrono::steady_clock::time_point start_;
  bool started_ = false;
  bool done_ = false;  // Finish or Stop ran

  // Drawing state: touched by the drawing thread while it runs, by the caller otherwise.
  std::string lastText_;
  std::optional<std::chrono::steady_clock::time_point> lastWrite_;
  bool lineOpen_ = false;  // a terminal line was drawn without its line break

  std::mutex mutex_;  // guards stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace nimbo
