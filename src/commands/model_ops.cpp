// The status operations of a model on the service: read, wait, deploy, tear down, follow the log.
#include "commands/model_ops.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "cli/console.h"
#include "util/console_line.h"
#include "util/duration.h"
#include "util/quote.h"

namespace nimbo {

namespace {

constexpr auto kPollInterval = std::chrono::seconds(3);

void PrintLine(const std::string& line) { WriteStdout(line + "\n"); }

// The service's own words for a refusal are the most useful thing we can show; the entry prints
// them, once.
Error Refused(const ServiceError& refusal) { return Error{"Error: " + refusal.message}; }

}  // namespace

Result<std::string> CurrentModelStatus(const Session& session, const std::string& modelName,
                                       const std::string& tag) {
  auto record = session.api.GetModel(session.username, modelName, tag);
  if (!record && record.error().IsRefusal()) return std::unexpected(Refused(record.error()));
  if (!record) return Fail("Failed to get model data: " + record.error().message);
  return record->Status();
}

Result<> WaitForModelStatus(const Session& session, const std::string& modelName,
                            const std::string& modelTag, std::string_view targetStatus,
                            WaitLimit limit) {
  const std::string id = modelName + ":" + modelTag;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto current = CurrentModelStatus(session, modelName, modelTag);
    if (!current) return std::unexpected(current.error());
    if (*current == targetStatus) return {};
    // The status is the service's text, shown as it comes but never as terminal controls.
    PrintLine("Waiting model to be " + std::string(targetStatus) + ". Currently, it's " +
              VisibleText(*current));
    if (targetStatus == kStatusLive && *current == kStatusFailed) {
      return Fail("Model " + id + " failed to deploy. See: nimbo logs " + id);
    }
    std::chrono::nanoseconds pause = kPollInterval;
    if (limit) {
      const auto waited = std::chrono::steady_clock::now() - start;
      if (waited >= *limit) {
        return Fail("Timed out after " + DurationText(*limit) + " waiting for " + id + " to be " +
                    std::string(targetStatus) + " (it is " + *current + ")");
      }
      // The last poll comes when the limit has passed, not up to 3 s later.
      pause = std::min<std::chrono::nanoseconds>(pause, *limit - waited);
    }
    std::this_thread::sleep_for(pause);
  }
}

Result<> DeployAndWaitUntilLive(const Session& session, const std::string& modelName,
                                const std::string& tag, WaitLimit limit) {
  PrintLine("> Deploying model " + modelName + ":" + tag);
  auto requested = session.api.DeployModel(session.username, modelName, tag);
  if (!requested && requested.error().IsRefusal()) {
    return std::unexpected(Refused(requested.error()));
  }
  if (!requested) return std::unexpected(requested.error());
  if (auto waited = WaitForModelStatus(session, modelName, tag, kStatusLive, limit); !waited) {
    return waited;
  }
  PrintLine("Successfully deployed " + modelName + ":" + tag);
  return {};
}

Result<> StartTeardown(const Session& session, const std::string& modelName,
                       const std::string& modelTag) {
  PrintLine("> Tearing down model " + modelName + ":" + modelTag + ". This might take a while.");
  return session.api.TeardownDeployModel(session.username, modelName, modelTag);
}

Result<> ShowLiveModelLog(const Session& session, const std::string& modelName,
                          const std::string& modelTag) {
  PrintLine("> Model is now LIVE! Showing logs...");
  PrintLine(std::string(43, '-'));
  if (auto streamed = EndOfLog(
          session.api.LogModel(session.username, modelName, modelTag, stdout, /*follow=*/true));
      !streamed) {
    return streamed;
  }
  return CheckNotFailedAfterLog(session, modelName, modelTag);
}

Result<> CheckNotFailedAfterLog(const Session& session, const std::string& modelName,
                                const std::string& modelTag) {
  // The log ended as the service ended it; a status that cannot be read now is no reason to
  // turn that into a failure.
  auto status = CurrentModelStatus(session, modelName, modelTag);
  if (!status || *status != kStatusFailed) return {};
  // The error starts a line of its own, not the end of the log's last line.
  if (StdoutLineOpen()) {
    WriteStdout("\n");
    NoteStdoutLineOpen(false);
  }
  const std::string id = modelName + ":" + modelTag;
  return Fail("Model " + id + " failed. See: nimbo logs " + id);
}

Result<> EndOfLog(ServiceResult<> streamed) {
  // The error starts a line of its own, not the end of a log line the failure cut off.
  if (!streamed && StdoutLineOpen()) WriteStdout("\n");
  if (!streamed) return std::unexpected(Error(streamed.error()));
  return {};
}

}  // namespace nimbo
