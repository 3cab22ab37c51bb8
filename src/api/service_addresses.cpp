/*
 * Picks one built-in set of addresses by the value of ENV, then lets two settings replace the
 * API's and the website's address separately. Each replacement passes through BaseUrlSetting,
 * which checks it and strips trailing slashes, so that paths can be appended directly. Make
 * derives the page for creating a model from the website, so the two stay in step.
 */
#include "api/service_addresses.h"

#include <algorithm>
#include <optional>

#include "api/http.h"
#include "util/build_settings.h"
#include "util/run_time_settings.h"

namespace nimbo {
namespace {

ServiceAddresses Make(std::string api, std::string website) {
  // Built before website is moved from on the next line.
  std::string createModel = website + "/new";
  return {std::move(api), std::move(website), std::move(createModel)};
}

// The value of an address setting as a base URL with no trailing "/": an http or https URL with
// a host, and a path at most (a production service's REST API lives below /api).
Result<std::string> BaseUrlSetting(RunTimeSetting setting, std::string url) {
  const std::optional<UrlOrigin> origin = OriginOf(url);
  // Without "://" find gives npos, and npos + 3 wraps round to 2; min keeps the start within a
  // shorter text, where substr would throw.
  const std::string_view afterScheme =
      std::string_view(url).substr(std::min(url.find("://") + 3, url.size()));
  // Only the part before the first '/' is searched for '@', so a path may contain one.
  const std::string_view authority = afterScheme.substr(0, afterScheme.find('/'));
  if (!origin || (origin->scheme != "http" && origin->scheme != "https") || origin->host.empty() ||
      url.find_first_of("?#") != std::string::npos ||
      authority.find('@') != std::string_view::npos) {
    return Fail(std::string(VariableName(setting)) +
                " must be an http or https URL with a host, such as http://127.0.0.1:8080, not \"" +
                url + "\"");
  }
  while (url.ends_with('/')) url.pop_back();
  return url;
}

}  // namespace

ServiceAddresses ServiceAddressesFor(std::string_view env) {
  if (env == "local") return Make("http://0.0.0.0:8080", "http://localhost:3000");
  if (env == "dev") return Make(std::string(settings::kDevWebsite) + "/api", settings::kDevWebsite);
  if (env == "devbox") return Make(settings::kDevboxAPI, settings::kDevWebsite);
  return Make(std::string(settings::kProductionWebsite) + "/api", settings::kProductionWebsite);
}

Result<ServiceAddresses> ServiceAddressesFromEnvironment() {
  ServiceAddresses addresses = ServiceAddressesFor(ReadSetting(RunTimeSetting::kEnv).value_or(""));
  if (std::optional<std::string> api = NonEmptySetting(RunTimeSetting::kServiceUrl)) {
    Result<std::string> url = BaseUrlSetting(RunTimeSetting::kServiceUrl, *std::move(api));
    if (!url) return std::unexpected(url.error());
    // Only api changes: the website still follows ENV, and a website set below does not move the
    // API.
    addresses.api = *std::move(url);
  }
  if (std::optional<std::string> website = NonEmptySetting(RunTimeSetting::kWebsiteUrl)) {
    Result<std::string> url = BaseUrlSetting(RunTimeSetting::kWebsiteUrl, *std::move(website));
    if (!url) return std::unexpected(url.error());
    // Goes through Make again so that createModel follows the new website; api is handed on with
    // any replacement made above.
    addresses = Make(std::move(addresses.api), *std::move(url));
  }
  return addresses;
}

}  // namespace nimbo
