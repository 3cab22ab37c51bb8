/*
 * Works on the text of paths alone, without asking the file system, so symbolic links are not
 * resolved. CleanSlashPath builds on SlashPathElements, whose views point into the caller's path
 * and must not outlive it.
 */
#include "util/slash_path.h"

#include <limits.h>

namespace nimbo {

bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= NAME_MAX &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::vector<std::string_view> SlashPathElements(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    if (!element.empty()) out.push_back(element);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Keeps a stack of elements that ".." pops: "a/../../b" pushes and pops "a", keeps the second
// "..", and gives "../b", while "/../b" gives "/b".
std::string CleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  for (std::string_view element : SlashPathElements(path)) {
    if (element == ".") continue;
    if (element == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(element);  // a relative path may climb above its start; "/.." is "/"
      }
      continue;
    }
    out.push_back(element);
  }
  std::string cleaned = rooted ? "/" : "";
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += out[i];
  }
  // Only a relative path can end up empty, as "a/.." does.
  return cleaned.empty() ? "." : cleaned;
}

}  // namespace nimbo
