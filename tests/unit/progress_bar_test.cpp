/*
 * Checks the progress display from its text up to the running bar. The first tests pin the pure
 * formatting: byte counts, durations, and a whole line built from one frame of progress. The later
 * ones drive a ProgressBar through a fake console that records each write and supplies the clock,
 * so the expected lines are exact. There a value passed to Set shows up only at the next Tick,
 * Finish or Stop, and the last test lets the bar's own thread do the drawing instead of calling
 * Tick.
 */
#include "cli/progress_bar.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace nimbo {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The unit is chosen after rounding: 1048575 bytes would print as 1024.00 KiB, so it moves up to
// 1.00 MiB. Plain bytes carry no decimals.
TEST(FormatBytes, BytesBelowKibibyteThenTwoDecimalsInTheLargestUnit) {
  const struct {
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {3000, "2.93 KiB"},
      {1048575, "1.00 MiB"},  // 1023.999 KiB rounds up into the next unit
      {1048576, "1.00 MiB"},
      {536870912, "512.00 MiB"},
      {1073741823, "1.00 GiB"},
      {1073741824, "1.00 GiB"},
      {1099511627776, "1.00 TiB"},
      {5629499534213120, "5120.00 TiB"},  // no unit above TiB
  };
  for (const auto& c : cases) EXPECT_EQ(FormatBytes(c.bytes), c.text) << c.bytes;
}

// Fractions of a second are cut, not rounded, so 7999 ms is 7s, and a negative duration counts as
// zero. Once a larger unit is shown, the smaller ones take two digits: 3723 s is 1h02m03s.
TEST(FormatDuration, WholeSecondsInHoursMinutesAndSeconds) {
  const struct {
    milliseconds duration;
    const char* text;
  } cases[] = {
      {milliseconds(0), "0s"},       {milliseconds(7999), "7s"}, {seconds(59), "59s"},
      {seconds(60), "1m00s"},        {seconds(125), "2m05s"},    {seconds(3723), "1h02m03s"},
      {seconds(36000), "10h00m00s"}, {milliseconds(-5), "0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.duration), c.text) << c.text;
}

// Without colours the cells still show the progress: "=" filled, ">" the leading filled cell.
TEST(RenderProgressLine, PlainLinesHaveSixtyColumns) {
  // A frame holds bytes done, total, elapsed time and whether it has finished. Filled cells and
  // time left are both rounded down. With 19 cells, 1024 of 3000 bytes gives 19 * 1024 / 3000 =
  // 6.49, so 6 cells; the 1976 bytes left at 1024 bytes per second take 1.93 s, shown as 1s. With
  // no bytes done or no time elapsed there is no rate, hence "--".
  const struct {
    ProgressFrame frame;
    const char* line;
  } cases[] = {
      {{0, 3000, seconds(0), false},
       "  0% [                   ]         0 B/2.93 KiB ETA --      "},
      {{1024, 3000, seconds(1), false},
       " 34% [=====>             ]    1.00 KiB/2.93 KiB ETA 1s      "},
      {{3000, 3000, seconds(65), true},
       "100% [===================]    2.93 KiB/2.93 KiB in 1m05s    "},
      {{536870912, 1073741824, seconds(10), false},
       " 50% [========>          ]  512.00 MiB/1.00 GiB ETA 10s     "},
      // Less than one cell's worth shows no cell; one cell's worth is the leading cell alone.
      {{157, 3000, seconds(1), false},
       "  5% [                   ]       157 B/2.93 KiB ETA 18s     "},
      {{158, 3000, seconds(1), false},
       "  5% [>                  ]       158 B/2.93 KiB ETA 17s     "},
      {{1, 1099511627776, seconds(1), false},
       "  0% [                   ]         1 B/1.00 TiB ETA >99h    "},
      {{1, 3723, seconds(1), false},
       "  0% [                   ]         1 B/3.64 KiB ETA 1h02m02s"},
      // Nothing to send: complete once finished.
      {{0, 0, seconds(0), false}, "  0% [                        ]         0 B/0 B ETA 0s      "},
      {{0, 0, milliseconds(300), true},
       "100% [========================]         0 B/0 B in 0s       "},
      // A count past the total does not push the bar past its end.
      {{4000, 3000, seconds(2), false},
       "100% [===================]    2.93 KiB/2.93 KiB ETA 0s      "},
  };
  for (const auto& c : cases) {
    const std::string line = RenderProgressLine(c.frame, false);
    EXPECT_EQ(line, c.line);
    // The bar takes up the room the total leaves: "2.93 KiB" leaves 19 cells and the shorter "0 B"
    // leaves 24, so the width stays fixed.
    EXPECT_EQ(line.size(), static_cast<std::size_t>(kProgressLineWidth)) << line;
  }
}

// Cells are spaces drawn by background colour: 42 for filled, 102 for the leading one, 40 for
// empty. At 50 of 100 bytes, 11 of 22 cells are filled, 10 plain and 1 leading. A full bar has no
// leading cell. Length isn't checked here because the escape sequences add bytes that take no
// columns.
TEST(RenderProgressLine, ColoursFillTheCellsWithALeadingCell) {
  // 100 bytes leave 22 cells.
  const struct {
    ProgressFrame frame;
    std::string line;
  } cases[] = {
      {{0, 100, seconds(0), false},
       "  0% \x1b[32m[\x1b[40m" + std::string(22, ' ') +
           "\x1b[0m\x1b[32m]\x1b[0m         0 B/100 B ETA --      "},
      {{50, 100, seconds(1), false},
       " 50% \x1b[32m[\x1b[42m" + std::string(10, ' ') + "\x1b[102m \x1b[40m" +
           std::string(11, ' ') + "\x1b[0m\x1b[32m]\x1b[0m        50 B/100 B ETA 1s      "},
      {{100, 100, seconds(2), true},
       "100% \x1b[32m[\x1b[42m" + std::string(22, ' ') +
           "\x1b[0m\x1b[32m]\x1b[0m       100 B/100 B in 2s       "},
  };
  for (const auto& c : cases) EXPECT_EQ(RenderProgressLine(c.frame, true), c.line);
}

// A console whose output, clock and terminal answer the test holds.
struct FakeConsole {
  // Guards writes, which the bar's thread may append to while a test is running. The clock below
  // is not guarded, so it may be moved only when no such thread runs.
  std::mutex mu;
  std::vector<std::string> writes;
  std::chrono::steady_clock::time_point now{};

  // The callbacks capture this, so the console must outlive the bar and stay at its address.
  // Declaring it before the bar ensures that.
  ProgressBarOutput Output(bool terminal) {
    ProgressBarOutput out;
    out.isTerminal = terminal;
    out.colours = false;
    out.write = [this](std::string_view text) {
      std::lock_guard lock(mu);
      writes.emplace_back(text);
    };
    out.now = [this] { return now; };
    return out;
  }
};

// Terminal lines begin with a carriage return and keep their padding, so each one fully covers the
// line before. Only the final one ends in a newline.
TEST(ProgressBar, OnATerminalRedrawsInPlaceOnlyWhenTheLineChanges) {
  FakeConsole console;
  ProgressBar bar(3000, console.Output(true));
  bar.Tick();
  bar.Tick();  // nothing changed
  bar.Set(1024);
  // The clock hasn't moved since the start, so the bytes are drawn but the time left is still
  // unknown.
  bar.Tick();
  console.now += seconds(1);
  bar.Tick();  // the time left changed
  bar.Set(3000);
  console.now += milliseconds(500);
  bar.Finish();
  bar.Finish();  // once only
  EXPECT_EQ(console.writes, (std::vector<std::string>{
                                "\r  0% [                   ]         0 B/2.93 KiB ETA --      ",
                                "\r 34% [=====>             ]    1.00 KiB/2.93 KiB ETA --      ",
                                "\r 34% [=====>             ]    1.00 KiB/2.93 KiB ETA 1s      ",
                                "\r100% [===================]    2.93 KiB/2.93 KiB in 1s       \n",
                            }));
}

// Padding is dropped here, since no earlier line needs covering.
TEST(ProgressBar, OffATerminalWritesAtMostOneLinePerSecondAndTheFinalLine) {
  FakeConsole console;
  ProgressBar bar(3000, console.Output(false));
  bar.Tick();
  bar.Set(1024);
  console.now += milliseconds(999);
  bar.Tick();  // too soon
  console.now += milliseconds(1);
  bar.Tick();
  bar.Set(2048);
  console.now += milliseconds(500);
  // The second is counted from the last line written, at 1.0 s, so 1.5 s is still too early.
  bar.Tick();  // too soon
  bar.Set(3000);
  bar.Finish();  // always
  EXPECT_EQ(console.writes, (std::vector<std::string>{
                                "  0% [                   ]         0 B/2.93 KiB ETA --\n",
                                " 34% [=====>             ]    1.00 KiB/2.93 KiB ETA 1s\n",
                                "100% [===================]    2.93 KiB/2.93 KiB in 1s\n",
                            }));
}

TEST(ProgressBar, StopEndsAnOpenLineAndLeavesTheStateOnScreen) {
  {
    FakeConsole console;
    ProgressBar bar(3000, console.Output(true));
    bar.Tick();
    bar.Set(1024);
    // Stop first draws the value set since the last Tick, then ends the line. It reports 34%, not
    // a completed transfer.
    bar.Stop();
    EXPECT_EQ(console.writes,
              (std::vector<std::string>{
                  "\r  0% [                   ]         0 B/2.93 KiB ETA --      ",
                  "\r 34% [=====>             ]    1.00 KiB/2.93 KiB ETA --      \n",
              }));
  }
  {
    FakeConsole console;
    {
      ProgressBar bar(3000, console.Output(false));
      bar.Tick();
      // No time has passed since the first line, yet the destructor still writes this value: the
      // one-second limit doesn't hold back the closing line.
      bar.Set(1024);
    }  // the destructor stops it
    EXPECT_EQ(console.writes, (std::vector<std::string>{
                                  "  0% [                   ]         0 B/2.93 KiB ETA --\n",
                                  " 34% [=====>             ]    1.00 KiB/2.93 KiB ETA --\n",
                              }));
  }
  {
    FakeConsole console;
    { ProgressBar bar(3000, console.Output(true)); }  // never drawn: nothing to end
    EXPECT_TRUE(console.writes.empty());
  }
}

TEST(ProgressBar, ItsThreadDrawsWhileTheValueIsSet) {
  FakeConsole console;
  ProgressBarOutput out = console.Output(true);
  // The real clock replaces the fake one, which would stand still and be read from the bar's
  // thread without a lock.
  out.now = std::chrono::steady_clock::now;
  ProgressBar bar(1 << 20, std::move(out));
  bar.Start();
  for (int i = 1; i <= 1024; ++i) {
    bar.Set(std::int64_t{i} * 1024);
    // Eight short pauses give the thread a chance to draw between values. How many lines it writes
    // depends on scheduling, so the checks below avoid an exact count.
    if (i % 128 == 0) std::this_thread::sleep_for(milliseconds(3));
  }
  bar.Finish();
  std::lock_guard lock(console.mu);
  ASSERT_GE(console.writes.size(), 2u);  // at least the first line and the final one
  for (std::size_t i = 0; i < console.writes.size(); ++i) {
    EXPECT_TRUE(console.writes[i].starts_with("\r")) << i;
    if (i > 0) {
      // Holds across threads too: an unchanged line is not written twice in a row, and the final
      // one differs at least by its newline.
      EXPECT_NE(console.writes[i], console.writes[i - 1]) << i;
    }
  }
  EXPECT_TRUE(console.writes.back().starts_with("\r100% [")) << console.writes.back();
  EXPECT_TRUE(console.writes.back().ends_with("\n"));
}

}  // namespace
}  // namespace nimbo
