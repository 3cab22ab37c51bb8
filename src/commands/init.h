// The init command's starter model file.
#pragma once

#include <string_view>

namespace nimbo {

/// What init writes (after the "name" and "tag" lines when an identifier is given): a model
/// file that passes the checks, for a Python model with one text input and one text output.
inline constexpr std::string_view kStarterModelFile =
    "image: python3\n"
    "assets:\n"
    "resources: \n"
    "  cpu: 1\n"
    "  memory: 1G\n"
    "input_space: \n"
    "  in: str\n"
    "output_space: \n"
    "  out: str\n"
    "main:\n"
    "  type: python\n"
    "  entrypoint: serve.py::predict\n";

}  // namespace nimbo
