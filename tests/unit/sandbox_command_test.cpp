// The bwrap command line of a deployment's sandbox, built from its plan: what is hidden, what is
// shown again, in which order, and what reaches the driver.
#include "deployments/sandbox_command.h"

#include <gtest/gtest.h>

namespace nimbo::emulator {
namespace {

using Args = std::vector<std::string>;

// Everything up to the first mount that depends on the plan: the namespaces and the system's view.
const Args kHead = {"bwrap",
                    "--unshare-user",
                    "--unshare-pid",
                    "--unshare-net",
                    "--unshare-ipc",
                    "--unshare-uts",
                    "--unshare-cgroup-try",
                    "--disable-userns",
                    "--die-with-parent",
                    "--new-session",
                    "--ro-bind",
                    "/",
                    "/",
                    "--dev",
                    "/dev",
                    "--size",
                    "1024",
                    "--tmpfs",
                    "/dev/shm",
                    "--proc",
                    "/proc",
                    "--size",
                    "2048",
                    "--tmpfs",
                    "/tmp"};

Args Concat(std::initializer_list<Args> parts) {
  Args all;
  for (const Args& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

SandboxPlan Plan(std::string folder, Args hidden, Args readable) {
  SandboxPlan plan;
  plan.folder = std::move(folder);
  plan.hidden = std::move(hidden);
  plan.readable = std::move(readable);
  plan.tmpBytes = 2048;
  plan.shmBytes = 1024;
  plan.environment = {{"PATH", "/opt/py/bin:/usr/bin:/bin"}, {"LISTEN_FDS", "1"}};
  plan.statusFd = 4;
  plan.blockFd = 5;
  plan.command = {"/opt/nimbo/bin/nimbo-python-driver", "--json", "{}"};
  return plan;
}

const Args kTail = {"--clearenv",
                    "--setenv",
                    "PATH",
                    "/opt/py/bin:/usr/bin:/bin",
                    "--setenv",
                    "LISTEN_FDS",
                    "1",
                    "--json-status-fd",
                    "4",
                    "--block-fd",
                    "5",
                    "--",
                    "/opt/nimbo/bin/nimbo-python-driver",
                    "--json",
                    "{}"};

TEST(SandboxCommandLine, HidesShowsAgainAndBindsTheFolder) {
  struct Case {
    std::string name;
    SandboxPlan plan;
    Args mounts;  // between kHead and the environment
  };
  const Case cases[] = {
      {"the state directory and the homes hidden, the interpreter under a home shown again",
       Plan("/srv/state/deployments/alice/m/latest",
            {"/srv/state", "/run", "/home", "/root", "/home/alice"},
            {"/root/.pyenv/versions/3.11", "/root/.pyenv/versions/3.11/bin", "/usr/lib/python3",
             "/opt/nimbo/bin/nimbo-python-driver"}),
       {"--tmpfs", "/srv/state", "--tmpfs", "/run", "--tmpfs", "/home", "--tmpfs", "/root",
        // /usr and /opt are not hidden: read-only already; the folder below the interpreter's
        // comes with it.
        "--ro-bind", "/root/.pyenv/versions/3.11", "/root/.pyenv/versions/3.11", "--bind",
        "/srv/state/deployments/alice/m/latest", "/srv/state/deployments/alice/m/latest",
        "--remount-ro", "/srv/state", "--remount-ro", "/run", "--remount-ro", "/home",
        "--remount-ro", "/root", "--remount-ro", "/dev", "--chdir",
        "/srv/state/deployments/alice/m/latest"}},
      {"a state directory in /tmp: the private /tmp hides it; a driver there is shown again",
       Plan("/tmp/t/state/deployments/a/m/latest", {"/tmp/t/state", "/home", "/", "/home"},
            {"/tmp/t/bin/stand-in", "/tmp/t/bin/stand-in"}),
       {"--tmpfs", "/home", "--ro-bind", "/tmp/t/bin/stand-in", "/tmp/t/bin/stand-in", "--bind",
        "/tmp/t/state/deployments/a/m/latest", "/tmp/t/state/deployments/a/m/latest",
        "--remount-ro", "/home", "--remount-ro", "/dev", "--chdir",
        "/tmp/t/state/deployments/a/m/latest"}},
      {"a home that holds the state directory hides it with everything else in it",
       Plan("/home/bob/.local/state/nimbo/deployments/b/m/t",
            {"/home/bob/.local/state/nimbo", "/home/bob"}, {"/home/bob/bin/nimbo-http-driver"}),
       {"--tmpfs", "/home/bob", "--ro-bind", "/home/bob/bin/nimbo-http-driver",
        "/home/bob/bin/nimbo-http-driver", "--bind",
        "/home/bob/.local/state/nimbo/deployments/b/m/t",
        "/home/bob/.local/state/nimbo/deployments/b/m/t", "--remount-ro", "/home/bob",
        "--remount-ro", "/dev", "--chdir", "/home/bob/.local/state/nimbo/deployments/b/m/t"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SandboxCommandLine(c.plan), Concat({kHead, c.mounts, kTail})) << c.name;
  }
}

TEST(IsAtOrBelow, WholeNamesOnly) {
  struct Case {
    std::string path, folder;
    bool below;
  };
  const Case cases[] = {
      {"/home", "/home", true},      {"/home/alice", "/home", true},
      {"/homework", "/home", false}, {"/home", "/home/alice", false},
      {"/anything", "/", true},      {"/tmp/x", "/tmp", true},
      {"/tmpfile", "/tmp", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAtOrBelow(c.path, c.folder), c.below) << c.path << " in " << c.folder;
  }
}

// The shell only sets LISTEN_PID and becomes the program: its arguments are never read by it.
TEST(HandingOverTheSocket, TheProgramKeepsTheShellsProcess) {
  EXPECT_EQ(HandingOverTheSocket({"/bin/driver", "--json", "{\"a\": \"$(x) `y` $$\"}"}),
            (Args{"/bin/sh", "-c", "export LISTEN_PID=$$; exec \"$0\" \"$@\"", "/bin/driver",
                  "--json", "{\"a\": \"$(x) `y` $$\"}"}));
}

}  // namespace
}  // namespace nimbo::emulator
