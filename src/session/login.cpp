#include "commands/actions.h"

namespace nimbo {

// The flows (session/browser_login.h, session/console_login.h) are bound here once the HTTP
// layer and the session store they stand on are in this build.
Result<> LoginAction(const Context& c) { return NotAvailableYet(c); }

}  // namespace nimbo
