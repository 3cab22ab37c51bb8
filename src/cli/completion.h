// Shell completion scripts written from the command table: the commands, their options, file
// names after options that take a file, and the few words some arguments can be.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "util/error.h"

namespace nimbo {

inline constexpr std::array<std::string_view, 3> kCompletionShells = {"bash", "zsh", "fish"};

/// The completion script of `shell` ("bash", "zsh" or "fish") for the program app.helpName:
/// completes the global options and the command names (help and its short name included), then
/// the options of the command given, file names after an option that takes a file, and the
/// argument choices of a command (and the command names after help). Fails naming the shell
/// when it is none of those.
Result<std::string> CompletionScript(const App& app, std::string_view shell);

}  // namespace nimbo
