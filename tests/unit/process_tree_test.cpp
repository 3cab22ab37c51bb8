#include "util/process_tree.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "util/process.h"

namespace nimbo {
namespace {

// What a subreaper looks through: a child, and below it one grandchild in a session of its own
// and one in the child's; a child that has ended (not yet collected) is not among them.
TEST(LiveDescendants, FindsEveryProcessBelowParentsFirstAndLeavesOutTheEnded) {
  ChildOptions options;
  options.output = ChildStream::Pipe;
  auto tree = ChildProcess::Start(
      {"sh", "-c", "setsid sleep 30 & away=$!; sleep 30 & echo $away $!; exec sleep 30"}, options);
  ASSERT_TRUE(tree) << tree.error().message;
  std::string line;
  char c;
  while (::read(tree->output(), &c, 1) == 1 && c != '\n') line += c;
  pid_t away = 0, near = 0;
  std::istringstream(line) >> away >> near;
  ASSERT_GT(away, 0) << line;
  auto ended = StartProcess({"true"});
  ASSERT_TRUE(ended) << ended.error().message;
  ended->WaitEnded();

  const std::vector<pid_t> found = LiveDescendants(::getpid());
  auto at = [&](pid_t pid) { return std::find(found.begin(), found.end(), pid) - found.begin(); };
  for (pid_t pid : {tree->pid(), away, near}) {
    EXPECT_LT(at(pid), static_cast<std::ptrdiff_t>(found.size())) << pid << " not found";
  }
  EXPECT_LT(at(tree->pid()), at(away));
  EXPECT_LT(at(tree->pid()), at(near));
  EXPECT_EQ(at(ended->pid()), static_cast<std::ptrdiff_t>(found.size())) << "a zombie is listed";
  EXPECT_EQ(LiveDescendants(away), std::vector<pid_t>());
  ::kill(away, SIGKILL);
  ::kill(near, SIGKILL);
}

}  // namespace
}  // namespace nimbo
