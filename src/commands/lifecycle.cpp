// The deploy, teardown, ls and logs commands: thin workflows over the model operations.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/console.h"
#include "commands/actions.h"
#include "commands/model_ops.h"
#include "util/encoding.h"
#include "util/json.h"
#include "util/quote.h"

namespace nimbo {

namespace {

// A listing cell: a member that is missing or not text shows empty rather than ending the run.
// The service wrote it: what could drive the terminal, or start a row of its own, is shown
// escaped.
std::string Cell(const nlohmann::json& record, const char* key) {
  const std::string* text = TextMember(record, key);
  return text != nullptr ? VisibleOnOneLine(*text) : std::string();
}

// JSON text with the C1 control characters (U+0080 to U+009F, which some terminals obey) written
// as \u escapes, as nlohmann writes the C0 ones: the same JSON, safe on a terminal. Their UTF-8
// bytes (C2 80 to C2 9F) can only stand inside strings.
std::string WithEscapedC1(std::string json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    const unsigned char next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
    if (static_cast<unsigned char>(json[i]) == 0xC2 && next >= 0x80 && next <= 0x9F) {
      out += "\\u00" + EncodeHex(std::span(&next, 1));
      ++i;
    } else {
      out += json[i];
    }
  }
  return out;
}

// The listing for scripts: [{"name": ..., "tag": ..., "status": ...}, ...] on one line; a member
// that is missing or not text is null.
std::string ListingJson(const std::vector<nlohmann::json>& records) {
  nlohmann::json listing = nlohmann::json::array();
  for (const auto& record : records) {
    nlohmann::json row = nlohmann::json::object();
    for (const char* key : {"name", "tag", "status"}) {
      const std::string* text = TextMember(record, key);
      row[key] = text != nullptr ? nlohmann::json(*text) : nlohmann::json(nullptr);
    }
    listing.push_back(std::move(row));
  }
  return WithEscapedC1(listing.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) +
         "\n";
}

}  // namespace

Result<> DeployAction(const DeployOptions& options, const Session& session) {
  auto id = ParseModelId(options.model);
  if (!id) return std::unexpected(id.error());
  return DeployAndWaitUntilLive(session, id->name, id->tag, options.timeout);
}

Result<> TeardownAction(const TeardownOptions& options, const Session& session) {
  const std::string& typed = options.model;
  auto id = ParseModelId(typed);
  if (!id) return std::unexpected(id.error());
  if (auto started = StartTeardown(session, id->name, id->tag); !started) return started;
  if (auto done = WaitForModelStatus(session, id->name, id->tag, kStatusInactive, options.timeout);
      !done) {
    return done;
  }
  WriteStdout("Successfully torn down " + typed + "\n");
  return {};
}

Result<> LsAction(const LsOptions& options, const Session& session) {
  const std::string& modelName = options.model;
  const bool json = options.json;
  // With --json, standard output holds the listing alone.
  // The name is the identity provider's profile, as the login stored it.
  const std::string banner = "Logged in as \"" + VisibleText(session.username) + "\"\n";
  json ? WriteStderr(banner) : WriteStdout(banner);
  if (auto named = CheckModelName(modelName); !named) return named;
  auto records = modelName.empty() ? session.api.ListModels(session.username)
                                   : session.api.ListModelTags(session.username, modelName);
  // A refused listing of all models is the error showing the service's body; that of one
  // model's tags reads as empty.
  if (!records) return std::unexpected(records.error());
  if (json) {
    WriteStdout(ListingJson(*records));
    return {};
  }
  WriteStdout("\n");
  if (records->empty()) {
    WriteStdout("You haven't uploaded any models yet :)\n");
    return {};
  }
  std::string table = FormatListingRow("Name", "Tag", "Status");
  table += FormatListingRow(std::string(40, '-'), std::string(20, '-'), std::string(10, '-'));
  for (const auto& record : *records) {
    table += FormatListingRow(Cell(record, "name"), Cell(record, "tag"), Cell(record, "status"));
  }
  WriteStdout(table);
  return {};
}

Result<> LogsAction(const LogsOptions& options, const Session& session) {
  const bool follow = options.follow;
  auto id = ParseModelId(options.model);
  if (!id) return std::unexpected(id.error());
  auto streamed =
      EndOfLog(session.api.LogModel(session.username, id->name, id->tag, stdout, follow));
  if (!streamed) return streamed;
  // A followed log ends with the deployment: one that failed ends the command with an error.
  if (follow) {
    if (auto ended = CheckNotFailedAfterLog(session, id->name, id->tag); !ended) return ended;
  }
  WriteStdout("\n");
  return {};
}

}  // namespace nimbo
