// What `nimbo serve --watch` decides apart from processes: when changes settle into a reload,
// and the lines it prints. (The reloads themselves are tested through the binary.)
#include "serve/reload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace nimbo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ChangeSettler, SettlesAfterTheQuietTimeSinceTheLastChange) {
  ChangeSettler settler(300ms, 3s);
  const Clock::time_point t0{};
  EXPECT_FALSE(settler.Pending());
  EXPECT_EQ(settler.SettlesAt(), std::nullopt);
  settler.Note({"serve.py"}, false, t0);
  settler.Note({"model.py", "serve.py"}, false, t0 + 200ms);  // one save of two files
  EXPECT_EQ(settler.SettlesAt(), t0 + 500ms);
  EXPECT_FALSE(settler.Settled(t0 + 499ms));
  EXPECT_TRUE(settler.Settled(t0 + 500ms));
  const ChangedFiles taken = settler.Take();
  EXPECT_EQ(taken.paths, (std::set<std::string>{"model.py", "serve.py"}));
  EXPECT_FALSE(taken.lost);
  // Taken changes wait no more; the next ones start afresh.
  EXPECT_FALSE(settler.Pending());
  EXPECT_FALSE(settler.Settled(t0 + 10s));
  settler.Note({"a.py"}, false, t0 + 10s);
  EXPECT_EQ(settler.SettlesAt(), t0 + 10s + 300ms);
}

TEST(ChangeSettler, ATreeThatKeepsChangingStillReloadsAtTheLimit) {
  ChangeSettler settler(300ms, 3s);
  const Clock::time_point t0{};
  for (auto at = 0ms; at <= 5000ms; at += 100ms) settler.Note({"out.txt"}, false, t0 + at);
  EXPECT_EQ(settler.SettlesAt(), t0 + 3s);
  EXPECT_TRUE(settler.Settled(t0 + 3s));
}

TEST(ChangeSettler, NothingIsNotedWithoutAChangeAndLostEventsAreOne) {
  ChangeSettler settler(300ms, 3s);
  const Clock::time_point t0{};
  settler.Note({}, false, t0);
  EXPECT_FALSE(settler.Pending());
  settler.Note({}, true, t0);
  EXPECT_TRUE(settler.Pending());
  EXPECT_TRUE(settler.Take().lost);
}

TEST(ReloadLine, NamesTheFileOrCountsThem) {
  struct Case {
    Clock::duration took;
    std::vector<std::string> paths;
    bool lost;
    std::string line;
  };
  const std::vector<Case> cases = {
      {800ms, {"serve.py"}, false, "Reloaded in 0.8s: serve.py changed"},
      {849ms, {"models/a/serve.py"}, false, "Reloaded in 0.8s: models/a/serve.py changed"},
      {850ms, {"a.py", "b.py", "c.py"}, false, "Reloaded in 0.9s: 3 files changed"},
      {12'340ms, {"a.py", "b.py"}, false, "Reloaded in 12.3s: 2 files changed"},
      {20ms, {"a.py"}, true, "Reloaded in 0.0s: files changed"},
      {1s, {}, false, "Reloaded in 1.0s: files changed"},
  };
  for (const Case& c : cases) {
    const ChangedFiles changes{{c.paths.begin(), c.paths.end()}, c.lost};
    EXPECT_EQ(ReloadLine(c.took, changes), c.line);
  }
}

TEST(ReloadFailureBlock, SaysWhatChangedWhyAndWhatServesOn) {
  EXPECT_EQ(ReloadFailureBlock({{"serve.py"}, false},
                               "the driver nimbo-python-driver ended: exit status 1"),
            "Reload failed (serve.py changed): the driver nimbo-python-driver ended: exit status "
            "1\nThe previous driver serves on; the next change is tried again.\n");
}

TEST(IsEditorScratchName, ScratchFilesButNoModelCode) {
  for (const char* scratch : {"serve.py~", ".serve.py.swp", ".serve.py.swo", ".serve.py.swx",
                              "4913", "#serve.py#", ".#serve.py"}) {
    EXPECT_TRUE(IsEditorScratchName(scratch)) << scratch;
  }
  for (const char* code :
       {"serve.py", ".env", "model.swp.py", ".data.sql", "#notes", "a.swp", "", "~x"}) {
    EXPECT_FALSE(IsEditorScratchName(code)) << code;
  }
}

}  // namespace
}  // namespace nimbo
