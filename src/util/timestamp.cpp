/*
 * Formats times in the process's local time zone, using localtime_r to avoid the static buffer
 * localtime shares between threads.
 */
#include "util/timestamp.h"

namespace nimbo {

std::string LocalTimestamp(std::time_t moment) {
  std::tm local{};
  localtime_r(&moment, &local);
  char text[32];
  const std::size_t size = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(text, size);
}

std::string LocalTimestamp() { return LocalTimestamp(std::time(nullptr)); }

}  // namespace nimbo
