// GET /_emulator/health on every listener, with or without --test-controls: whether every
// emulated server answers, for scripts and CI jobs that wait until the emulator is ready (and
// for `nimbo-emulator exec`, which waits for it before it runs its command).
#pragma once

#include <httplib.h>

#include <span>

#include <nlohmann/json.hpp>

#include "common/routes.h"
#include "listeners.h"

namespace nimbo::emulator {

class Health {
 public:
  explicit Health(const Listeners& listeners) : listeners_(listeners) {}

  /// Mounts the route on every listener added so far.
  void MountOnEveryListener();

  /// {"ready": B, "listeners": [{"name", "url", "state"}...]}: each listener's state is
  /// "answering", "starting" or "stopped"; ready when every one answers.
  nlohmann::json Report() const;

  static std::span<const Route<Health>> Routes();

 private:
  void Show(const httplib::Request& req, httplib::Response& res);

  const Listeners& listeners_;
};

}  // namespace nimbo::emulator
