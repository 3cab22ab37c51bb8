#include "cli/console.h"

#include <cstdio>

#include "cli/globals.h"

namespace nimbo {

bool DebugEnabled() { return GlobalContext != nullptr && GlobalContext->Bool("debug"); }

void WriteStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace nimbo
