// The deploy, teardown, ls and logs commands: thin workflows over the model operations.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/console.h"
#include "cli/globals.h"
#include "commands/actions.h"
#include "commands/model_ops.h"

namespace nimbo {

namespace {

// A listing cell: a member that is missing or not text shows empty rather than ending the run.
std::string Cell(const nlohmann::json& record, const char* key) {
  if (!record.is_object()) return {};
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<> DeployAction(const Context& c) {
  if (auto ready = InitGlobal(c); !ready) return ready;
  auto id = ParseModelId(c.FirstArg());
  if (!id) return std::unexpected(id.error());
  return DeployModel(id->name, id->tag);
}

Result<> TeardownAction(const Context& c) {
  if (auto ready = InitGlobal(c); !ready) return ready;
  const std::string typed = c.FirstArg();
  auto id = ParseModelId(typed);
  if (!id) return std::unexpected(id.error());
  if (auto done = TeardownModel(id->name, id->tag, /*block=*/true); !done) return done;
  WriteStdout("Successfully torn down " + typed + "\n");
  return {};
}

Result<> LsAction(const Context& c) {
  if (auto ready = InitGlobal(c); !ready) return ready;
  const std::string user = GlobalUser.Username();
  const std::string modelName = c.FirstArg();
  WriteStdout("Logged in as \"" + user + "\"\n");
  // The name becomes one segment of the request path; a "/" would reach another route.
  if (modelName.find('/') != std::string::npos) {
    return Fail("Ill-formatted model name " + modelName + ": shouldn't contain /");
  }
  auto api = ServiceClient();
  if (!api) return std::unexpected(api.error());
  auto records =
      modelName.empty() ? (*api)->ListModels(user) : (*api)->ListModelTags(user, modelName);
  if (!records) return std::unexpected(records.error());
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

Result<> LogsAction(const Context& c) {
  if (auto ready = InitGlobal(c); !ready) return ready;
  const bool follow = c.Bool("follow");
  auto id = ParseModelId(c.FirstArg());
  if (!id) return std::unexpected(id.error());
  auto api = ServiceClient();
  if (!api) return std::unexpected(api.error());
  auto streamed = (*api)->LogModel(GlobalUser.Username(), id->name, id->tag, stdout, follow);
  if (!streamed) return streamed;
  WriteStdout("\n");
  return {};
}

}  // namespace nimbo
