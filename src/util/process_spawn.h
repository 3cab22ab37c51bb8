// The two ways ChildProcess starts a program: posix_spawn, and fork and exec for what
// posix_spawn cannot do (a parent-death signal, a memory limit, descriptors
// handed at numbers of our choosing). Only src/util/process.cpp includes this.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "util/error.h"
#include "util/file_descriptor.h"
#include "util/process.h"

namespace nimbo {

/// A started child: its process id and our ends of the pipes to its standard streams (-1 where
/// a stream is no pipe).
struct SpawnedChild {
  pid_t pid = -1;
  FileDescriptor input, output, errors;
};

/// Starts argv as ChildProcess::Start says; fails with StartFailureText (or, when a pipe cannot
/// be made, "Cannot make a pipe: reason").
Result<SpawnedChild> SpawnChild(const std::vector<std::string>& argv, const ChildOptions& options);

}  // namespace nimbo
