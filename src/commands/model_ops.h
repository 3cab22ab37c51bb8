// Naming a model on the service and the operations around its status, shared by push, deploy,
// teardown, logs and init.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "session/session.h"
#include "util/error.h"

namespace nimbo {

/// The statuses the commands wait for; the service may report any other text meanwhile.
inline constexpr std::string_view kStatusLive = "LIVE";
inline constexpr std::string_view kStatusInactive = "INACTIVE";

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

/// The model record as read: text members only; any other member reads as empty.
using ModelData = std::map<std::string, std::string>;

/// Reads the model record of the session's user. A refusal prints "Error: <body>" and comes back
/// as the error <body>; a transport failure as "Failed to get model data: <error>". A body that is
/// no JSON object reads as an empty record (so an empty status).
Result<ModelData> GetModel(const Session& session, const std::string& modelName,
                           const std::string& tag);

/// Polls the record until its status equals targetStatus: the first poll at once, then one
/// "Waiting model to be ..." line and 3 s of sleep per poll that has not seen it. There is no
/// limit; the first failing poll ends the wait with its error.
Result<> WaitForModelStatus(const Session& session, const std::string& modelName,
                            const std::string& modelTag, std::string_view targetStatus);

/// Requests the deployment and waits for LIVE. A refused request prints "Error: <body>" and is the
/// error <body>, with no wait (a deployment that was never accepted never goes live).
Result<> DeployModel(const Session& session, const std::string& modelName, const std::string& tag);

/// Requests the teardown and, with block, waits for INACTIVE. A refused request is the error
/// <body> at once: waiting for a teardown the service turned down could last forever.
Result<> TeardownModel(const Session& session, const std::string& modelName,
                       const std::string& modelTag, bool block);

/// Prints the log header and follows the model's log on standard output until the service ends it.
Result<> LogModel(const Session& session, const std::string& modelName,
                  const std::string& modelTag);

}  // namespace nimbo
