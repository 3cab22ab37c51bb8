// What each command is given on the command line, as typed fields: one struct per command, each
// field bound to its option by a row of the command table (app/command_table.cpp, through
// cli/option_table.h). An action reads `options.detach`; an option read under a misspelt name
// does not compile. The `nimbo` executable fills these structs and hands them to the command
// library, which runs the actions (app/command_library.h): both come from one build.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace nimbo {

/// The options given ahead of the command name.
struct GlobalOptions {
  /// --config FILE: the session file, over $NIMBO_CONFIG; empty when not given.
  std::string config{};
  /// --lang: accepted and listed, as it always was; nothing reads it.
  std::string lang{};

  bool operator==(const GlobalOptions&) const = default;
};

// Each command's own options. `model` is the first positional argument: "[model]:[tag]", or the
// model's name alone for ls; empty when absent. `timeout` bounds the wait for the status the
// command wants; empty: no limit.

struct DeployOptions {
  std::optional<std::chrono::nanoseconds> timeout{};
  std::string model{};
  bool operator==(const DeployOptions&) const = default;
};

struct InitOptions {
  std::string file{};
  std::string model{};
  bool operator==(const InitOptions&) const = default;
};

struct LoginOptions {
  bool console = false;
  bool debug = false;
  bool operator==(const LoginOptions&) const = default;
};

struct LogsOptions {
  bool follow = false;
  std::string model{};
  bool operator==(const LogsOptions&) const = default;
};

struct LsOptions {
  bool json = false;
  std::string model{};
  bool operator==(const LsOptions&) const = default;
};

struct PredictOptions {
  /// JSON text, @FILE for a file's content, - for standard input.
  std::string data{};
  /// NAME=VALUE words, one per input the model declares; the body is built from them instead.
  std::vector<std::string> inputs{};
  /// Where the answer goes instead of standard output; empty for standard output.
  std::string output{};
  std::string model{};
  bool operator==(const PredictOptions&) const = default;
};

struct PushOptions {
  std::string file{};
  bool yes = false;
  bool detach = false;
  std::optional<std::chrono::nanoseconds> timeout{};
  std::string model{};
  bool operator==(const PushOptions&) const = default;
};

struct ServeOptions {
  std::string file{};
  bool docker = false;
  bool watch = false;
  bool operator==(const ServeOptions&) const = default;
};

struct TeardownOptions {
  std::optional<std::chrono::nanoseconds> timeout{};
  std::string model{};
  bool operator==(const TeardownOptions&) const = default;
};

/// The options of a command whose action runs in the command library: the alternative says
/// which command it is.
using LibraryCommandOptions =
    std::variant<DeployOptions, InitOptions, LoginOptions, LogsOptions, LsOptions, PredictOptions,
                 PushOptions, ServeOptions, TeardownOptions>;

/// One parsed command line, as the executable hands it to the command library.
struct CommandInvocation {
  GlobalOptions global;
  LibraryCommandOptions command;
  bool operator==(const CommandInvocation&) const = default;
};

}  // namespace nimbo
