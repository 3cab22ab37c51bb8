/*
 * Looks up parsed values by an option's long name. A name that is not stored is no error: it reads
 * as empty text, false or no span.
 */
#include "cli/context.h"

namespace nimbo {

std::string Context::String(const std::string& name) const {
  auto it = strings_.find(name);
  return it == strings_.end() ? std::string() : it->second;
}

bool Context::Bool(const std::string& name) const {
  auto it = switches_.find(name);
  return it != switches_.end() && it->second;
}

std::optional<std::chrono::nanoseconds> Context::Duration(const std::string& name) const {
  auto it = durations_.find(name);
  if (it == durations_.end()) return std::nullopt;
  return it->second;
}

}  // namespace nimbo
