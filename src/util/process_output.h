// Running a program to its end with its output captured.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"
#include "util/process.h"

namespace nimbo {

/// What a process that ran to its end wrote, and how it ended.
struct ProcessOutput {
  int exitStatus = -1;  // the exit status, or -1 when a signal ended it
  std::string out;      // its standard output
  std::string err;      // its standard error
};

/// Runs argv as StartProcess does (or with `options`), with standard output and standard error
/// captured, and waits for its end. Fails when it cannot start, or when its output cannot be read
/// ("reading the output of PROG: reason"; the child is then killed, never waited for while it
/// writes into a full pipe).
Result<ProcessOutput> RunProcess(const std::vector<std::string>& argv, ChildOptions options = {});

}  // namespace nimbo
