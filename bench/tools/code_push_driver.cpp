// Benchmark driver of the snapshot commit and the code push, each on its own, run in a working
// tree the way `nimbo push` runs them (the same SIGINT handling, errors printed on standard
// output, exit status 1 after an error): `nimbo push` cannot time them apart from the rest of its
// road. The tests drive `nimbo push` itself. Not installed.
//
//   code_push_driver snapshot                 RecordSnapshot; prints the id
//   code_push_driver push URL                 RecordSnapshot, then PushCommit; prints the id
//   code_push_driver push-commit ID URL       PushCommit of a commit that is already stored
//
// The Authorization header value comes from $NIMBO_PUSH_AUTHORIZATION.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "repo/code_push.h"
#include "repo/repo.h"

namespace {

// As src/app/app.cpp: a stop signal ends any command with exit status 1.
extern "C" void ExitOnInterrupt(int) { std::_Exit(1); }

int Usage() {
  std::cout << "usage: code_push_driver snapshot | push URL | push-commit ID URL\n";
  return 2;
}

int Failed(const nimbo::Error& error) {
  std::cout << error.message << '\n' << std::flush;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  struct sigaction interrupt {};
  interrupt.sa_handler = ExitOnInterrupt;
  sigemptyset(&interrupt.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &interrupt, nullptr);

  if (argc < 2) return Usage();
  const std::string command = argv[1];
  const char* header = std::getenv("NIMBO_PUSH_AUTHORIZATION");
  const std::string authorization = header ? header : "";

  auto repo = nimbo::GetWorkingRepo();
  if (!repo) return Failed(repo.error());

  if (command == "snapshot" && argc == 2) {
    auto commit = nimbo::RecordSnapshot(*repo);
    if (!commit) return Failed(commit.error());
    std::cout << *commit << '\n';
    return 0;
  }
  if (command == "push" && argc == 3) {
    auto commit = nimbo::RecordSnapshot(*repo);
    if (!commit) return Failed(commit.error());
    auto pushed = nimbo::PushCommit(*repo, *commit, authorization, argv[2]);
    if (!pushed) return Failed(pushed.error());
    std::cout << *commit << '\n' << std::flush;
    return 0;
  }
  if (command == "push-commit" && argc == 4) {
    auto pushed = nimbo::PushCommit(*repo, argv[2], authorization, argv[3]);
    if (!pushed) return Failed(pushed.error());
    return 0;
  }
  return Usage();
}
