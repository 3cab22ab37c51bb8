// What a deploy or teardown request sets going once the REST API has accepted it. The REST service
// owns this seam and knows nothing of what stands behind it: today the delay-based stand-in of
// delayed_deployments.h, tomorrow deployments that run the model, without a change to the routes.
#pragma once

#include <nlohmann/json.hpp>

#include "common/store.h"
#include "util/error.h"

namespace nimbo::emulator {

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
};

}  // namespace nimbo::emulator
