#include "cli/globals.h"
#include "commands/actions.h"

namespace nimbo {

std::string SampleModelConfig =
    "image: python3\n"
    "assets:\n"
    "resources: \n"
    "  cpu: 1\n"
    "  memory: 1G\n"
    "input_space: \n"
    "  in: str\n"
    "output_space: \n"
    "  out: str\n"
    "main:\n"
    "  type: python\n"
    "  entrypoint: serve.py::predict\n";

Result<> InitAction(const Context& c) { return NotAvailableYet(c); }

}  // namespace nimbo
