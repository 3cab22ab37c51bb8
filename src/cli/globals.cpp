#include "cli/globals.h"

#include "util/build_settings.h"

namespace nimbo {

const Context* GlobalContext = nullptr;
User GlobalUser;
std::optional<MasterAPI> GlobalAPI;
std::string MasterAddress = std::string(settings::kProductionWebsite) + "/api";
std::string WebsiteAddress = settings::kProductionWebsite;
std::string CreateModelURL = WebsiteAddress + "/new";

void InitGlobalConstants() {}

Result<> InitGlobal(const Context& c) {
  GlobalContext = &c;
  InitGlobalConstants();
  return CheckLogin();
}

}  // namespace nimbo
