/*
 * Answers the serve action with what NotAvailableYet returns for its context.
 */
#include "commands/actions.h"

namespace nimbo {

Result<> ServeAction(const Context& c) { return NotAvailableYet(c); }

}  // namespace nimbo
