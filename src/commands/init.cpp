#include "cli/globals.h"
#include "commands/actions.h"

namespace nimbo {

Result<> InitAction(const Context& c) { return NotAvailableYet(c); }

}  // namespace nimbo

namespace nimbo {

std::string SampleModelConfig;

}  // namespace nimbo
