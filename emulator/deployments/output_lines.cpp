/*
 * Splits a byte stream into lines for sink_, holding an unfinished one in partial_ between calls
 * to Add.
 */
#include "output_lines.h"

#include <algorithm>

namespace nimbo::emulator {

void OutputLines::Add(std::string_view bytes) {
  while (!bytes.empty()) {
    // At least 1, since a full partial_ is flushed at once; with 65530 bytes held, only the next 6
    // are searched.
    const std::size_t room = kLongestLine - partial_.size();
    const std::size_t newline = bytes.substr(0, room).find('\n');
    if (newline == std::string_view::npos) {
      const std::size_t taken = std::min(room, bytes.size());
      partial_.append(bytes.substr(0, taken));
      bytes.remove_prefix(taken);
      if (partial_.size() == kLongestLine) Finish();
      continue;
    }
    partial_.append(bytes.substr(0, newline + 1));
    bytes.remove_prefix(newline + 1);
    sink_(partial_);
    partial_.clear();
  }
}

void OutputLines::Finish() {
  // Makes a repeated call harmless, such as Drain's after ReadOne has met the end.
  if (partial_.empty()) return;
  partial_ += '\n';
  sink_(partial_);
  partial_.clear();
}

}  // namespace nimbo::emulator
