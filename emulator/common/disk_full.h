// A write the emulator cannot do because the disk of its state directory is full. Such a
// failure's text begins with "disk full: ", and the routes answer it 507 Insufficient Storage
// (AnswerFailure) instead of 500: the client can tell a full disk from a broken emulator.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "util/error.h"

namespace nimbo::emulator {

inline constexpr std::string_view kDiskFullPrefix = "disk full: ";

/// "disk full: WHAT".
inline Error DiskFull(std::string_view what) {
  return Error{std::string(kDiskFullPrefix) + std::string(what)};
}

inline bool IsDiskFull(const Error& error) { return error.message.starts_with(kDiskFullPrefix); }

/// Whether an errno value says that the disk (or the user's quota on it) has no room.
inline bool IsNoRoom(int err) { return err == ENOSPC || err == EDQUOT; }

}  // namespace nimbo::emulator
