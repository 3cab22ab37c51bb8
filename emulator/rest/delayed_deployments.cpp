/*
 * Deploying and tearing down only change statuses in the store: each request copies the settings
 * under mu_, then calls the store with the lock released.
 */
#include "rest/delayed_deployments.h"

#include "common/json_fields.h"

namespace nimbo::emulator {

Result<> DelayedDeployments::Deploy(const ModelKey& model) {
  std::unique_lock lock(mu_);
  const bool neverLive = neverLive_;
  const std::chrono::milliseconds delay = delay_;
  lock.unlock();
  // With no follow-up status or delay passed, nothing here moves the model on from DEPLOYING.
  if (neverLive) return store_.SetStatus(model, "DEPLOYING");
  return store_.SetStatus(model, "DEPLOYING", "LIVE", delay);
}

Result<> DelayedDeployments::Teardown(const ModelKey& model) {
  std::unique_lock lock(mu_);
  const std::chrono::milliseconds delay = delay_;
  lock.unlock();
  return store_.SetStatus(model, "TEARING_DOWN", "INACTIVE", delay);
}

Result<nlohmann::json> DelayedDeployments::Configure(const nlohmann::json& settings) {
  // Checked before any setting changes, so a bad delay_ms leaves never_live as it was too.
  Result<std::optional<std::int64_t>> delay = IntegerMemberIn(settings, "delay_ms", 0, kMaxDelayMs);
  if (!delay) return std::unexpected(delay.error());
  std::lock_guard lock(mu_);
  // The inner optional tells absent from zero: {"delay_ms": 0} sets no delay, {} keeps the current
  // one.
  if (*delay) delay_ = std::chrono::milliseconds(**delay);
  if (std::optional<bool> neverLive = BooleanMember(settings, "never_live")) {
    neverLive_ = *neverLive;
  }
  return nlohmann::json{{"never_live", neverLive_}, {"delay_ms", delay_.count()}};
}

// Fails even for a LIVE model, since that status is only a record.
Result<DriverAddress> DelayedDeployments::PredictionAddress(const ModelKey& model) const {
  return Fail(Describe(model) +
              " has no driver to answer: this emulator runs no models (--fake-deployments)");
}

}  // namespace nimbo::emulator
