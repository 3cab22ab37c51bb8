#include "cli/progress_bar.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "cli/console.h"
#include "util/console_line.h"
#include "util/run_time_settings.h"

namespace nimbo {
namespace {

using std::chrono::nanoseconds;

// Columns of the fields around the cells: "100%" " [" "] " the current count (right-aligned, the
// widest figure "1023.99 MiB") "/" the total " " the time.
constexpr int kPercentWidth = 4;
constexpr int kCountWidth = 11;
constexpr int kTimeWidth = 12;  // "ETA 1h02m03s"
constexpr int kMinimumCells = 10;
constexpr auto kPlainLineInterval = std::chrono::seconds(1);
constexpr auto kTickInterval = std::chrono::milliseconds(1);

// ANSI select-graphic-rendition sequences.
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kOnGreen = "\x1b[42m";
constexpr std::string_view kOnBrightGreen = "\x1b[102m";
constexpr std::string_view kOnBlack = "\x1b[40m";
constexpr std::string_view kReset = "\x1b[0m";

std::string PadLeft(std::string text, std::size_t width) {
  if (text.size() < width) text.insert(0, width - text.size(), ' ');
  return text;
}

// A run of n cells: spaces on a background when colours are on; without colours a background
// shows nothing, so the cell's own character (plain) draws it.
void AppendCells(std::string& line, int n, std::string_view background, char plain, bool colours) {
  if (n <= 0) return;
  if (colours) line += background;
  line.append(static_cast<std::size_t>(n), colours ? ' ' : plain);
}

std::string TimeField(const ProgressFrame& frame) {
  if (frame.finished) return "in " + FormatDuration(frame.elapsed);
  if (frame.current >= frame.total) return "ETA 0s";
  if (frame.current <= 0 || frame.elapsed <= nanoseconds::zero()) return "ETA --";
  const double left = static_cast<double>(frame.elapsed.count()) *
                      static_cast<double>(frame.total - frame.current) /
                      static_cast<double>(frame.current);
  constexpr double kCap = 100.0 * 3600 * 1e9;  // beyond 99 hours a figure says nothing
  if (left >= kCap) return "ETA >99h";
  return "ETA " + FormatDuration(nanoseconds(static_cast<std::int64_t>(left)));
}

}  // namespace

std::string FormatBytes(std::int64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  value /= 1024;
  // The unit is chosen after rounding to two decimals, so 1048575 bytes read "1.00 MiB".
  while (unit + 1 < std::size(kUnits) && value >= 1024 - 0.005) {
    value /= 1024;
    ++unit;
  }
  char text[48];
  std::snprintf(text, sizeof text, "%.2f %s", value, kUnits[unit]);
  return text;
}

std::string FormatDuration(nanoseconds duration) {
  const std::int64_t seconds =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(duration).count());
  const std::int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
  char text[48];
  if (h > 0) {
    std::snprintf(text, sizeof text, "%lldh%02lldm%02llds", static_cast<long long>(h),
                  static_cast<long long>(m), static_cast<long long>(s));
  } else if (m > 0) {
    std::snprintf(text, sizeof text, "%lldm%02llds", static_cast<long long>(m),
                  static_cast<long long>(s));
  } else {
    std::snprintf(text, sizeof text, "%llds", static_cast<long long>(s));
  }
  return text;
}

std::string RenderProgressLine(const ProgressFrame& frame, bool colours) {
  const std::int64_t total = std::max<std::int64_t>(frame.total, 0);
  const std::int64_t current = std::clamp<std::int64_t>(frame.current, 0, total);
  // Nothing to transfer is complete once finished.
  const bool complete = total > 0 ? current == total : frame.finished;

  const std::string totalText = FormatBytes(total);
  std::string time = TimeField(frame);
  if (time.size() < kTimeWidth) time.append(kTimeWidth - time.size(), ' ');
  const int fixed = kPercentWidth + 2 + 2 + kCountWidth + 1 + static_cast<int>(totalText.size()) +
                    1 + static_cast<int>(time.size());
  const int cells = std::max(kMinimumCells, kProgressLineWidth - fixed);

  const int percent = complete ? 100 : total > 0 ? static_cast<int>(current * 100 / total) : 0;
  const int filled = complete ? cells : total > 0 ? static_cast<int>(current * cells / total) : 0;

  std::string line = PadLeft(std::to_string(percent) + "%", kPercentWidth) + " ";
  if (colours) line += kGreen;
  line += '[';
  // The leading cell of the filled part stands out while the bar still grows.
  const bool head = filled > 0 && filled < cells;
  AppendCells(line, head ? filled - 1 : filled, kOnGreen, '=', colours);
  if (head) AppendCells(line, 1, kOnBrightGreen, '>', colours);
  AppendCells(line, cells - filled, kOnBlack, ' ', colours);
  if (colours) {
    line += kReset;
    line += kGreen;
  }
  line += ']';
  if (colours) line += kReset;
  line += ' ';
  line += PadLeft(FormatBytes(current), kCountWidth);
  line += '/';
  line += totalText;
  line += ' ';
  line += time;
  return line;
}

ProgressBarOutput ProgressBarOutput::Stdout() {
  ProgressBarOutput out;
  out.write = [](std::string_view text) {
    WriteStdout(text);
    if (!text.empty()) NoteStdoutLineOpen(text.back() != '\n');
  };
  out.isTerminal = ::isatty(STDOUT_FILENO) == 1;
  out.colours = out.isTerminal && ReadSetting(RunTimeSetting::kTerm) != "dumb" &&
                !NonEmptySetting(RunTimeSetting::kNoColor);
  return out;
}

ProgressBar::ProgressBar(std::int64_t total, ProgressBarOutput output)
    : total_(total), output_(std::move(output)), start_(output_.now()) {}

ProgressBar::~ProgressBar() {
  if (!done_) Stop();
}

void ProgressBar::Start() {
  if (started_) return;
  started_ = true;
  start_ = output_.now();
  Tick();  // the first line is on screen before any work starts
  thread_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      lock.unlock();
      Tick();
      lock.lock();
      wake_.wait_for(lock, kTickInterval, [this] { return stopping_; });
    }
  });
}

void ProgressBar::StopThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::string ProgressBar::Render(bool finished) const {
  return RenderProgressLine({Current(), total_, output_.now() - start_, finished}, output_.colours);
}

void ProgressBar::Write(const std::string& text, bool endLine) {
  std::string out;
  if (output_.isTerminal) {
    // The line is redrawn in place; it always has the full width, so nothing of the old one
    // shows through.
    out = "\r" + text;
    if (endLine) out += '\n';
    lineOpen_ = !endLine;
  } else {
    // Lines in a log carry no padding.
    out = text.substr(0, text.find_last_not_of(' ') + 1) + "\n";
  }
  output_.write(out);
  lastText_ = text;
  lastWrite_ = output_.now();
}

void ProgressBar::Tick() {
  std::string text = Render(false);
  if (text == lastText_) return;
  if (!output_.isTerminal && lastWrite_ && output_.now() - *lastWrite_ < kPlainLineInterval) {
    return;
  }
  Write(text, false);
}

void ProgressBar::Finish() {
  if (done_) return;
  StopThread();
  done_ = true;
  Write(Render(true), true);
}

void ProgressBar::Stop() {
  if (done_) return;
  StopThread();
  done_ = true;
  if (!lastWrite_) return;  // nothing shown, nothing to end
  const std::string text = Render(false);
  if (output_.isTerminal) {
    if (lineOpen_) {
      Write(text, true);
    }
  } else if (text != lastText_) {
    Write(text, true);
  }
}

}  // namespace nimbo
