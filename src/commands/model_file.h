// The model file as the push and the serve read it.
#pragma once

#include <cstddef>
#include <string>

#include "model/value.h"
#include "util/error.h"

namespace nimbo {

/// The most a model file may hold: a model file is a short text, and a link to a device or an
/// endless file must not fill the memory.
inline constexpr std::size_t kModelFileLimit = std::size_t{64} << 20;

/// The text of the model file at path (relative to the current directory). Only a regular file,
/// or a link to one, is read, and at most kModelFileLimit bytes: "PATH is not a regular file" (a
/// device, a named pipe, a directory), "PATH is too large for a model file (more than 64 MiB)",
/// or the system's "open PATH: reason" / "read PATH: reason".
Result<std::string> ReadModelFile(const std::string& path);

/// Loads the model file at path (ReadModelFile), checks it and fills in its defaults, printing
/// the notices of the defaults ("Using default resource setting ..."). The first problem is the
/// error.
Result<Value> LoadModelFile(const std::string& path);

/// The directory that holds the model file, as written: "." for a bare file name, "/" for a file
/// in the root.
std::string ModelFileDirectory(const std::string& path);

}  // namespace nimbo
