/*
 * Keeps a set of variables as a flat list of "NAME=value" strings that lookups and removals scan
 * from the front. Setting a name first drops its old entries and then appends, so a changed
 * variable moves to the end.
 */
#include "util/environment.h"

#include <algorithm>

extern char** environ;

namespace nimbo {
namespace {

bool IsEntryOf(std::string_view entry, std::string_view name) {
  // The size test comes first because it keeps the index in range. The '=' test demands the whole
  // name: for "PATH", the entry "PATHS=x" has 'S' at index 4 and fails.
  return entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name);
}

}  // namespace

Environment Environment::Inherited() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return Environment(std::move(entries));
}

std::optional<std::string_view> Environment::Find(std::string_view name) const {
  for (const auto& e : entries_) {
    // The view points into the stored entry, so it must not be used after a later Set or Unset.
    if (IsEntryOf(e, name)) return std::string_view(e).substr(name.size() + 1);
  }
  return std::nullopt;
}

Environment& Environment::Set(std::string_view name, std::string_view value) {
  Unset(name);
  std::string entry(name);
  entry += '=';
  entry += value;
  entries_.push_back(std::move(entry));
  return *this;
}

Environment& Environment::Set(const std::vector<std::pair<std::string, std::string>>& variables) {
  for (const auto& [name, value] : variables) Set(name, value);
  return *this;
}

Environment& Environment::Unset(std::string_view name) {
  std::erase_if(entries_, [name](const std::string& e) { return IsEntryOf(e, name); });
  return *this;
}

}  // namespace nimbo
