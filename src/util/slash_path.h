// Lexical clean-up of "/"-separated paths, shared by the asset paths of the service and the
// working-tree paths of the repository.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbo {

/// path cleaned by the forward-slash rules: repeated "/" collapse, "." elements go, ".." removes
/// the element before it (and is dropped at the root of a rooted path), no trailing "/", and an
/// empty path is ".".
std::string CleanSlashPath(std::string_view path);

/// Whether name can be one element of a path and names one level below its folder and nothing
/// else: not empty, not "." or "..", no "/" or NUL, at most NAME_MAX bytes.
bool IsPlainFileName(std::string_view name);

/// The non-empty elements of a "/"-separated path, in order.
std::vector<std::string_view> SlashPathElements(std::string_view path);

}  // namespace nimbo
