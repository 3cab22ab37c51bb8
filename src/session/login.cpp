#include "commands/actions.h"

namespace nimbo {

Result<> LoginAction(const Context& c) { return NotAvailableYet(c); }

}  // namespace nimbo
