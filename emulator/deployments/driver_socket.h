// The listening Unix socket a deployment's driver is handed, made by the emulator in a folder
// that only it can reach.
#pragma once

#include <string>

#include "util/error.h"
#include "util/file_descriptor.h"

namespace nimbo::emulator {

/// The socket `name` of `folder` as a path that fits a Unix socket address (108 bytes): the
/// folder's own path when it is short enough, else the same folder reached through
/// `folderDescriptor`, a descriptor of it that this process keeps open
/// ("/proc/self/fd/N/name"), which only this process can use.
std::string UnixSocketPath(const std::string& folder, int folderDescriptor,
                           const std::string& name);

/// A stream socket listening at path (what is there already is removed first). Fails naming
/// the path.
Result<FileDescriptor> ListenAtUnixPath(const std::string& path);

}  // namespace nimbo::emulator
