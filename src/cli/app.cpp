/*
 * Prints a one-line notice and returns 1, ignoring its arguments.
 */
#include "cli/app.h"

#include <cstdio>

namespace nimbo {

int RunApp(int, char**) {
  std::puts("nimbo: command-line front end not built yet");
  return 1;
}

}  // namespace nimbo
