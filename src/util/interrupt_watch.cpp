#include "util/interrupt_watch.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace nimbo {

InterruptWatch& InterruptWatch::Start() {
  // Never destroyed: the watch's thread may act while the process runs its exit handlers.
  static InterruptWatch* watch = [] {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
    auto* w = new InterruptWatch();
    std::thread([w] { w->Run(); }).detach();
    return w;
  }();
  return *watch;
}

void InterruptWatch::Run() {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  int received = 0;
  while (sigwait(&interrupt, &received) != 0 || received != SIGINT) {
  }
  // Held until the process ends: the normal way out, which tidies up under the same lock,
  // never runs at the same time, and never after.
  mutex_.lock();
  if (openLine_.load(std::memory_order_relaxed)) std::cout << '\n';
  std::cout << "interrupt" << std::endl;
  std::fflush(stdout);
  if (action_) action_();
  std::_Exit(1);
}

}  // namespace nimbo
