// The processes below one process, as /proc shows them: what a subreaper (a process that adopts
// the orphans among its descendants) looks through to end everything a child started, also what
// left its process group or session.
#pragma once

#include <sys/types.h>

#include <vector>

namespace nimbo {

/// The processes descended from `ancestor` (its children, their children, ...) that have not
/// ended, parents before their children; zombies (ended, not yet collected) are left out. A
/// snapshot: processes start and end while it is taken.
std::vector<pid_t> LiveDescendants(pid_t ancestor);

}  // namespace nimbo
