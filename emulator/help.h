// The emulator's --help: its options, then every emulated server's routes and control routes,
// listed from the tables that are mounted.
#pragma once

#include <string>

namespace nimbo::emulator {

std::string HelpText();

}  // namespace nimbo::emulator
