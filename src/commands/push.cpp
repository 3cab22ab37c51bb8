#include "commands/actions.h"

namespace nimbo {

Result<> PushAction(const Context& c, const Session&) { return NotAvailableYet(c); }

}  // namespace nimbo
