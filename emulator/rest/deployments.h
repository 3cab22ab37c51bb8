// What a deploy or teardown request sets going once the REST API has accepted it. The REST service
// and the prediction route own this seam and know nothing of what stands behind it: the models
// run by their reference drivers (running_deployments.h), or the delay-based stand-in of
// delayed_deployments.h (--fake-deployments).
#pragma once

#include <nlohmann/json.hpp>

#include "common/store.h"
#include "util/error.h"

namespace nimbo::emulator {

/// Where the driver of a LIVE model accepts connections: a Unix socket when unixSocket is set,
/// otherwise the TCP port of 127.0.0.1.
struct DriverAddress {
  std::string unixSocket;
  unsigned short port = 0;
};

class Deployments {
 public:
  virtual ~Deployments() = default;

  /// Starts deploying a model whose record exists: its status becomes DEPLOYING at once, and later
  /// LIVE (or whatever the deployment comes to). Fails when it cannot be started; the text is the
  /// body of the 500 answer.
  virtual Result<> Deploy(const ModelKey& model) = 0;
  /// Starts tearing a model down: TEARING_DOWN at once, INACTIVE once it has stopped.
  virtual Result<> Teardown(const ModelKey& model) = 0;
  /// The settings of POST /_emulator/config that belong to the deployments: applies the members
  /// of settings that it knows (leaving every setting as it was when one is bad) and answers all
  /// of its settings as JSON members; fails, naming the member, when one is out of range.
  virtual Result<nlohmann::json> Configure(const nlohmann::json& settings) = 0;

  /// Where the driver of a model whose record says LIVE answers predictions; otherwise why it does
  /// not, as the text of a 503 answer.
  virtual Result<DriverAddress> PredictionAddress(const ModelKey& model) const = 0;
  /// Stops the model's deployment, if any, and returns once it has stopped: its record is about
  /// to be deleted.
  virtual void Remove(const ModelKey& model) = 0;

  /// At start, over the records an earlier run left: takes up again what was running.
  virtual Result<> Resume() { return {}; }
  /// At the emulator's stop: ends whatever runs, leaving every status as it is.
  virtual void StopAll() {}
};

}  // namespace nimbo::emulator
