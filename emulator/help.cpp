/*
 * Joins hand-written paragraphs with text generated from the services' route tables. The tables
 * come from static functions, so the help needs no running server and no service object. The
 * headings and the paragraphs on start-up are plain text: when a port line, a path or a token rule
 * changes, they have to be changed by hand.
 */
#include "help.h"

#include "common/faults.h"
#include "git_hosting/git_hosting.h"
#include "health.h"
#include "identity/identity_service.h"
#include "options.h"
#include "rest/prediction_front.h"
#include "rest/rest_service.h"
#include "storage/storage_service.h"
#include "website/website_service.h"

namespace nimbo::emulator {

namespace {

// The raw string starts with a line break, which sets it off from the options before it; the line
// breaks inside are printed as they stand.
const char* const kStartHelp = R"(
On start it prints "nimbo-emulator: REST API listening on http://HOST:PORT" once it accepts
connections, then the identity provider's and the website's lines and the path of the CA
certificate that the identity provider's HTTPS certificate is issued by (made on first start in
the data directory):
  nimbo-emulator: identity provider listening on https://HOST:PORT
  nimbo-emulator: website listening on http://HOST:PORT
  nimbo-emulator: identity provider CA certificate: PATH (clients trust it with SSL_CERT_FILE)
and, until browsers trust that CA (nimbo-emulator trust), one line that says how.
The client logs in against it with NIMBO_AUTH_DOMAIN=HOST:PORT and SSL_CERT_FILE=PATH; client id,
secret and password-realm grant are the client's (NIMBO_AUTH_CLIENT_ID, ...), so both agree.
)";

// One emulated server's part of the help: its routes, then its control routes.
template <class Service>
std::string ServerHelp(const char* title, const char* controlTitle) {
  // Service must have static Routes() and ControlRoutes(), or the template does not compile. The
  // title gets a blank line before it, while the control title follows the routes directly.
  return std::string("\n") + title + "\n" + RoutesHelp(Service::Routes()) + controlTitle + "\n" +
         RoutesHelp(Service::ControlRoutes());
}

}  // namespace

// The order here is the order on the screen. Servers listed with both tables go through
// ServerHelp; the prediction route, website, health and faults show a single table each and are
// joined in directly.
std::string HelpText() {
  // Starting with a std::string makes every + below a string concatenation; two bare literals
  // cannot be added.
  return std::string("nimbo-emulator: a local stand-in for the nimbo model service\n\n") +
         kOptionsHelp + kStartHelp +
         ServerHelp<RestService>(
             "REST API (what the nimbo client uses). Every route but the ping needs\n"
             "\"Authorization: Bearer T\" with a token of USER: 401 without one, 403 with "
             "another user's.",
             "REST API control routes (--test-controls; JSON bodies; never recorded):") +
         "\nPrediction route (on the REST API's listener, answered by its front; the path nimbo "
         "serve's front answers too):\n" +
         FormatRoutesHelp(PredictionForwarding::Routes()) +
         ServerHelp<StorageService>(
             "Asset storage (behind the signed URLs of /url/data; objects in "
             "DIR/storage/objects):",
             "Asset storage control routes (--test-controls; never recorded):") +
         ServerHelp<GitHosting>(
             "Git hosting (git http-backend; repositories in DIR/git/USER/NAME.git, made on "
             "first use):",
             "Git hosting control routes (--test-controls; never recorded):") +
         ServerHelp<IdentityService>(
             "Identity provider (HTTPS on its own listener; what the login flows use):",
             "Identity provider control routes (--test-controls; on its listener):") +
         "\nWebsite (its own listener; sign-in through the identity provider, a session cookie, a\n"
         "form token in every form that changes something):\n" +
         RoutesHelp(WebsiteService::Routes()) + "\nOn every listener:\n" +
         RoutesHelp(Health::Routes()) +
         "\nFaults (--test-controls; on every listener, the identity provider's too; never "
         "recorded):\n" +
         RoutesHelp(FaultSwitch::ControlRoutes());
}

}  // namespace nimbo::emulator
