#include "commands/actions.h"

namespace nimbo {

Result<> DeployAction(const Context& c) { return NotAvailableYet(c); }

Result<> TeardownAction(const Context& c) { return NotAvailableYet(c); }

Result<> LsAction(const Context& c) { return NotAvailableYet(c); }

Result<> LogsAction(const Context& c) { return NotAvailableYet(c); }

}  // namespace nimbo
