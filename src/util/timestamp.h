// The time stamp of the lines the program logs (the serve front's, a failed yes/no answer's).
#pragma once

#include <ctime>
#include <string>

namespace nimbo {

/// The moment in local time as "YYYY/MM/DD HH:MM:SS", as Go's log package starts its lines.
std::string LocalTimestamp(std::time_t moment);
/// The same for now.
std::string LocalTimestamp();

}  // namespace nimbo
