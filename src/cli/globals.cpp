/*
 * Holds the process-wide context and service addresses. InitGlobal stores the context, lets ENV
 * choose the addresses, and only then checks the login.
 */
#include "cli/globals.h"

#include <cstdlib>
#include <string_view>

#include "util/build_settings.h"

namespace nimbo {

const Context* GlobalContext = nullptr;
User GlobalUser;
std::optional<MasterAPI> GlobalAPI;
std::string MasterAddress = std::string(settings::kProductionWebsite) + "/api";
std::string WebsiteAddress = settings::kProductionWebsite;
// Built from WebsiteAddress, which must stay defined above it.
std::string CreateModelURL = WebsiteAddress + "/new";

void InitGlobalConstants() {
  const char* env = std::getenv("ENV");
  // Compared exactly: "Local" or "DEV" select the production service like any other word.
  const std::string_view selected = env == nullptr ? "" : env;
  if (selected == "local") {
    MasterAddress = "http://0.0.0.0:8080";
    WebsiteAddress = "http://localhost:3000";
  } else if (selected == "dev") {
    MasterAddress = std::string(settings::kDevWebsite) + "/api";
    WebsiteAddress = settings::kDevWebsite;
  } else if (selected == "devbox") {
    MasterAddress = settings::kDevboxAPI;
    WebsiteAddress = settings::kDevWebsite;
  }
  // Rebuilt after the choice, as the string does not follow WebsiteAddress.
  CreateModelURL = WebsiteAddress + "/new";
}

Result<> InitGlobal(const Context& c) {
  // Keeps a pointer, so `c` must outlive every use of GlobalContext.
  GlobalContext = &c;
  InitGlobalConstants();
  return CheckLogin();
}

}  // namespace nimbo
