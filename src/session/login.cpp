#include "cli/globals.h"
#include "commands/actions.h"
#include "session/browser_login.h"
#include "session/console_login.h"

namespace nimbo {

Result<> LoginAction(const Context& c) {
  // The flows print their debug lines through Debugln, which reads the switch from here.
  GlobalContext = &c;
  if (c.Bool("console")) return StartHeadlessLoginFlow();
  // The browser flow fails before anything reached the user (port taken, no browser): the console
  // flow takes over and the reason stays unsaid.
  if (StartBrowserLoginFlow()) return {};
  return StartHeadlessLoginFlow();
}

}  // namespace nimbo
