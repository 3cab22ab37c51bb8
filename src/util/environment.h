// The environment a child process gets, built from this process's or from nothing: the one way
// the programs nimbo and the emulator start are given their variables.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbo {

class Environment {
 public:
  /// No variable at all.
  Environment() = default;
  /// These "NAME=value" entries, as they are.
  explicit Environment(std::vector<std::string> entries) : entries_(std::move(entries)) {}
  /// This process's environment, as it is now.
  static Environment Inherited();

  /// The value of NAME, if it is set (empty counts as set).
  std::optional<std::string_view> Find(std::string_view name) const;
  /// Sets NAME to value, replacing every earlier entry of that name.
  Environment& Set(std::string_view name, std::string_view value);
  /// Sets each {NAME, value} in turn.
  Environment& Set(const std::vector<std::pair<std::string, std::string>>& variables);
  /// Removes every entry of NAME.
  Environment& Unset(std::string_view name);

  /// The "NAME=value" entries, in the order they were set.
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

}  // namespace nimbo
