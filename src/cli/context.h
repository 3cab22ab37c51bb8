// The parsed command line of the running command, as its action sees it.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nimbo {

class Context {
 public:
  /// The value of the command's text option named by its long name; its default when not given.
  std::string String(const std::string& name) const;
  /// Whether the command's switch named by its long name was given.
  bool Bool(const std::string& name) const;
  /// The span given to the command's duration option named by its long name; none when absent.
  std::optional<std::chrono::nanoseconds> Duration(const std::string& name) const;
  /// The positional arguments, in order.
  const std::vector<std::string>& Args() const { return args_; }
  /// The first positional argument, empty when absent.
  std::string FirstArg() const { return args_.empty() ? std::string() : args_.front(); }
  const std::string& CommandName() const { return command_; }

  // Filled by the parser.
  std::string command_;
  std::map<std::string, std::string> strings_;
  std::map<std::string, bool> switches_;
  std::map<std::string, std::chrono::nanoseconds> durations_;
  std::vector<std::string> args_;
};

}  // namespace nimbo
