// What several fuzz targets share: a scratch folder, and the checks of their promises.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

namespace fuzz {

/// A folder of its own for a fuzz target that needs files, removed when the target ends normally
/// (an input that crashes it leaves the folder for a look). It is made on a memory file system
/// where there is one: the targets write and sync files for every input.
inline const std::string& ScratchFolder() {
  static const std::string folder = [] {
    std::error_code error;
    const bool memory = std::filesystem::is_directory("/dev/shm", error);
    std::string made =
        (memory ? std::string("/dev/shm") : std::filesystem::temp_directory_path(error).string()) +
        "/nimbo-fuzz.XXXXXX";
    if (::mkdtemp(made.data()) == nullptr) {
      std::fprintf(stderr, "cannot make a scratch folder: %s\n", std::strerror(errno));
      std::abort();
    }
    return made;
  }();
  static const int removeAtExit = std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  (void)removeAtExit;
  return folder;
}

/// How deep arrays and objects nest in value: 0 for a scalar.
inline std::size_t JsonDepth(const nlohmann::json& value) {
  std::size_t deepest = 0;
  if (value.is_structured()) {
    for (const auto& member : value) deepest = std::max(deepest, JsonDepth(member));
    ++deepest;
  }
  return deepest;
}

/// Whether text may reach a terminal as it is: valid UTF-8 without a control character other than
/// newline and tab (C0, DEL, C1).
inline bool SafeForTerminal(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return false;
      ++i;
      continue;
    }
    const std::size_t width = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (c < 0xC2 || c > 0xF4 || i + width > text.size()) return false;
    for (std::size_t k = 1; k < width; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) return false;  // C1
    i += width;
  }
  return true;
}

}  // namespace fuzz
