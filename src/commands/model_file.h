// The model file as the push and the serve read it.
#pragma once

#include <string>

#include "model/value.h"
#include "util/error.h"

namespace nimbo {

/// Loads the model file at path, checks it and fills in its defaults, printing the notices of
/// the defaults ("Using default resource setting ..."). The first problem is the error.
Result<Value> LoadModelFile(const std::string& path);

/// The directory that holds the model file, as written: "." for a bare file name, "/" for a file
/// in the root.
std::string ModelFileDirectory(const std::string& path);

}  // namespace nimbo
