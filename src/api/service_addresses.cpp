#include "api/service_addresses.h"

#include "util/build_settings.h"
#include "util/run_time_settings.h"

namespace nimbo {
namespace {

ServiceAddresses Make(std::string api, std::string website) {
  std::string createModel = website + "/new";
  return {std::move(api), std::move(website), std::move(createModel)};
}

}  // namespace

ServiceAddresses ServiceAddressesFor(std::string_view env) {
  if (env == "local") return Make("http://0.0.0.0:8080", "http://localhost:3000");
  if (env == "dev") return Make(std::string(settings::kDevWebsite) + "/api", settings::kDevWebsite);
  if (env == "devbox") return Make(settings::kDevboxAPI, settings::kDevWebsite);
  return Make(std::string(settings::kProductionWebsite) + "/api", settings::kProductionWebsite);
}

ServiceAddresses ServiceAddressesFromEnvironment() {
  return ServiceAddressesFor(ReadSetting(RunTimeSetting::kEnv).value_or(""));
}

}  // namespace nimbo
