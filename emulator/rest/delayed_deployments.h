// The deployments of an emulator that runs no model (--fake-deployments): a deploy request turns
// the status DEPLOYING, then LIVE once a delay has passed; a teardown turns it TEARING_DOWN, then
// INACTIVE. Tests set the delay, and can keep deployments from ever going live (never_live).
#pragma once

#include <chrono>
#include <mutex>

#include "common/store.h"
#include "rest/deployments.h"

namespace nimbo::emulator {

class DelayedDeployments final : public Deployments {
 public:
  /// The longest delay a test may ask for: a day.
  static constexpr std::int64_t kMaxDelayMs = 24 * 60 * 60 * 1000;

  DelayedDeployments(Store& store, std::chrono::milliseconds delay)
      : store_(store), delay_(delay) {}

  Result<> Deploy(const ModelKey& model) override;
  Result<> Teardown(const ModelKey& model) override;
  /// {"never_live": B, "delay_ms": N} (N from 0 to kMaxDelayMs).
  Result<nlohmann::json> Configure(const nlohmann::json& settings) override;
  /// Never one: no model runs.
  Result<DriverAddress> PredictionAddress(const ModelKey& model) const override;
  void Remove(const ModelKey&) override {}

 private:
  Store& store_;
  std::mutex mu_;  // guards the settings below
  std::chrono::milliseconds delay_;
  bool neverLive_ = false;
};

}  // namespace nimbo::emulator
