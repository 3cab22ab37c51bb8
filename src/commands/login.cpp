// The login command: the browser flow, or the console flow when asked for or when no browser
// login is possible.
#include "commands/actions.h"
#include "session/browser_login.h"
#include "session/console_login.h"

namespace nimbo {

Result<> LoginAction(const LoginOptions& options, const UserConfigFile& file) {
  const DebugLog debug(options.debug);
  if (options.console) return RunConsoleLoginFlow(file, debug);
  auto browser = StartBrowserLoginFlow(file, debug);
  if (!browser) return std::unexpected(browser.error());
  if (*browser == BrowserLogin::kLoggedIn) return {};
  // The reason the browser flow could not run stays unsaid: the console flow takes over.
  return RunConsoleLoginFlow(file, debug);
}

}  // namespace nimbo
