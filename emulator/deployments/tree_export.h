// A commit's files taken out of a model's bare repository into a deployment's folder.
#pragma once

#include <string>

#include "util/error.h"

namespace nimbo::emulator {

/// Writes the tree of `commit` (40 hexadecimal digits) of the bare repository at `repository`
/// into `folder`, an empty folder that exists. A plain
/// export, as a checkout writes the files: regular files with the executable bit where the
/// commit has it (modes 0666 or 0777 less the umask), symbolic links as links with their
/// targets unchanged, an empty folder for a submodule. Nothing is written outside `folder`: an
/// entry named "", ".", ".." or holding a "/" is refused, every file is created anew (never
/// through a link or over a file already there), and trees nested deeper than kDeepestTree are
/// refused. Fails naming the repository, the commit or the path that could not be written; what
/// was written before stays for the caller to remove.
Result<> ExportCommitTree(const std::string& repository, const std::string& commit,
                          const std::string& folder);

/// The deepest nesting of folders an export writes.
inline constexpr int kDeepestTree = 256;

}  // namespace nimbo::emulator
