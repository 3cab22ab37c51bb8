// The status operations of a model on the service: read, wait, deploy, tear down, follow the log.
#include "commands/model_ops.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/console.h"
#include "util/duration.h"

namespace nimbo {

namespace {

constexpr auto kPollInterval = std::chrono::seconds(3);

void PrintLine(const std::string& line) { WriteStdout(line + "\n"); }

// The service's own words for a refusal are the most useful thing we can show.
void PrintRefusal(const HttpResponse& response) { PrintLine("Error: " + response.body); }

ModelData DecodeModelData(const std::string& body) {
  ModelData data;
  const nlohmann::json decoded = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!decoded.is_object()) return data;
  for (const auto& [key, value] : decoded.items()) {
    data[key] = value.is_string() ? value.get<std::string>() : std::string();
  }
  return data;
}

}  // namespace

Result<ModelData> GetModel(const Session& session, const std::string& modelName,
                           const std::string& tag) {
  auto response = session.api.GetModel(session.username, modelName, tag);
  if (!response) return Fail("Failed to get model data: " + response.error().message);
  if (response->status != 200) {
    PrintRefusal(*response);
    return Fail(response->body);
  }
  return DecodeModelData(response->body);
}

Result<> WaitForModelStatus(const Session& session, const std::string& modelName,
                            const std::string& modelTag, std::string_view targetStatus,
                            WaitLimit limit) {
  const std::string id = modelName + ":" + modelTag;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto data = GetModel(session, modelName, modelTag);
    if (!data) return std::unexpected(data.error());
    const auto status = data->find("status");
    const std::string current = status == data->end() ? std::string() : status->second;
    if (current == targetStatus) return {};
    PrintLine("Waiting model to be " + std::string(targetStatus) + ". Currently, it's " + current);
    if (targetStatus == kStatusLive && current == kStatusFailed) {
      return Fail("Model " + id + " failed to deploy. See: nimbo logs " + id);
    }
    std::chrono::nanoseconds pause = kPollInterval;
    if (limit) {
      const auto waited = std::chrono::steady_clock::now() - start;
      if (waited >= *limit) {
        return Fail("Timed out after " + DurationText(*limit) + " waiting for " + id + " to be " +
                    std::string(targetStatus) + " (it is " + current + ")");
      }
      // The last poll comes when the limit has passed, not up to 3 s later.
      pause = std::min<std::chrono::nanoseconds>(pause, *limit - waited);
    }
    std::this_thread::sleep_for(pause);
  }
}

Result<> DeployModel(const Session& session, const std::string& modelName, const std::string& tag,
                     WaitLimit limit) {
  PrintLine("> Deploying model " + modelName + ":" + tag);
  auto response = session.api.DeployModel(session.username, modelName, tag);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) {
    PrintRefusal(*response);
    return Fail(response->body);
  }
  if (auto waited = WaitForModelStatus(session, modelName, tag, kStatusLive, limit); !waited)
    return waited;
  PrintLine("Successfully deployed " + modelName + ":" + tag);
  return {};
}

Result<> TeardownModel(const Session& session, const std::string& modelName,
                       const std::string& modelTag, bool block, WaitLimit limit) {
  PrintLine("> Tearing down model " + modelName + ":" + modelTag + ". This might take a while.");
  auto response = session.api.TeardownDeployModel(session.username, modelName, modelTag);
  if (!response) return std::unexpected(response.error());
  if (response->status != 200) return Fail(response->body);
  if (block) return WaitForModelStatus(session, modelName, modelTag, kStatusInactive, limit);
  return {};
}

Result<> LogModel(const Session& session, const std::string& modelName,
                  const std::string& modelTag) {
  PrintLine("> Model is now LIVE! Showing logs...");
  PrintLine(std::string(43, '-'));
  return session.api.LogModel(session.username, modelName, modelTag, stdout, /*follow=*/true);
}

}  // namespace nimbo
