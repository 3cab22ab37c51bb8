// Naming a model on the service and the operations around its status, shared by push, deploy,
// teardown, logs and init.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "session/session.h"
#include "util/error.h"

namespace nimbo {

/// The statuses the commands wait for; the service may report any other text meanwhile.
inline constexpr std::string_view kStatusLive = "LIVE";
inline constexpr std::string_view kStatusInactive = "INACTIVE";
/// A deployment that will never go live: it ends a wait for LIVE.
inline constexpr std::string_view kStatusFailed = "FAILED";

/// How long a wait for a status may last; none: as long as it takes.
using WaitLimit = std::optional<std::chrono::nanoseconds>;

struct ModelId {
  std::string name;
  std::string tag;
};

/// Splits "[model]:[tag]" at every ":". Exactly two pieces are needed, and each becomes one
/// segment of the service's paths: neither may hold "/" or be "." or "..". Empty names and tags
/// pass: the push and init add their own rules on top.
Result<ModelId> ParseModelId(const std::string& modelId);

/// The refusal of a model name or tag that cannot be one segment of the service's paths ("/" in
/// it, or "." or ".."); none for any other, the empty one included.
Result<> CheckModelName(const std::string& name);
Result<> CheckModelTag(const std::string& tag);

/// The refusal of any tag but "latest" (exactly), which the push and init share: "Model
/// versioning is still under development. Only tag \"latest\" is supported. ..." naming the
/// support address.
Result<> CheckOnlyLatestTag(const std::string& tag);

/// One row of the ls table: "%-40s | %-20s | %-10s\n". Widths count characters (UTF-8 code
/// points), and a longer value is printed whole, pushing the rest of the row to the right.
std::string FormatListingRow(std::string_view name, std::string_view tag, std::string_view status);

/// The model's current status on the service (empty when its record has none). A refusal is the
/// error "Error: <body>", the one line that shows it; no answer at all is "Failed to get model
/// data: <error>".
Result<std::string> CurrentModelStatus(const Session& session, const std::string& modelName,
                                       const std::string& tag);

/// Polls the status until it equals targetStatus: the first poll at once, then one "Waiting model
/// to be ..." line and 3 s of sleep per poll that has not seen it. The first failing poll ends the
/// wait with its error. While waiting for LIVE, the status FAILED ends the wait after its line with
/// "Model NAME:TAG failed to deploy. See: nimbo logs NAME:TAG". With a limit, a poll is made when
/// it has passed, and if that one too has not seen the status the wait ends with "Timed out after
/// 10m0s waiting for NAME:TAG to be LIVE (it is DEPLOYING)"; without one there is no limit.
Result<> WaitForModelStatus(const Session& session, const std::string& modelName,
                            const std::string& modelTag, std::string_view targetStatus,
                            WaitLimit limit = std::nullopt);

/// Prints "> Deploying model NAME:TAG", requests the deployment, waits for LIVE within limit and
/// prints "Successfully deployed NAME:TAG". A refused request is the error "Error: <body>", with
/// no wait (a deployment that was never accepted never goes live).
Result<> DeployAndWaitUntilLive(const Session& session, const std::string& modelName,
                                const std::string& tag, WaitLimit limit = std::nullopt);

/// Prints "> Tearing down model NAME:TAG. This might take a while." and requests the teardown,
/// without waiting for it. A refused request is the error <body>.
Result<> StartTeardown(const Session& session, const std::string& modelName,
                       const std::string& modelTag);

/// The outcome of a log streamed to standard output; a failure that cut a line of it off ends
/// that line first, so that the error that follows stands on a line of its own.
Result<> EndOfLog(ServiceResult<> streamed);

/// After a followed log has ended (the service ends it with the deployment): the model's status,
/// read once. FAILED is the error "Model NAME:TAG failed. See: nimbo logs NAME:TAG", on a line
/// of its own; any other status, or none that could be read, changes nothing.
Result<> CheckNotFailedAfterLog(const Session& session, const std::string& modelName,
                                const std::string& modelTag);

/// Prints the log header ("> Model is now LIVE! Showing logs..." and a rule), follows the
/// model's log on standard output until the service ends it, then CheckNotFailedAfterLog.
Result<> ShowLiveModelLog(const Session& session, const std::string& modelName,
                          const std::string& modelTag);

}  // namespace nimbo
