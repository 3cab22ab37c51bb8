/*
 * Answers a command with an error that quotes its name, and does nothing else.
 */
#include "commands/actions.h"

namespace nimbo {

Result<> NotAvailableYet(const Context& c) {
  return Fail("The command \"" + c.CommandName() +
              "\" is not available yet in this build of nimbo.");
}

// The session stays unnamed because the refusal reads only the context.
Result<> ServeAction(const Context& c, const Session&) { return NotAvailableYet(c); }

}  // namespace nimbo
