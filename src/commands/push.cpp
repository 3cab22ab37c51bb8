#include "commands/actions.h"

namespace nimbo {

Result<> PushAction(const Context& c) { return NotAvailableYet(c); }

}  // namespace nimbo
