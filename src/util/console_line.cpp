/*
 * One relaxed atomic flag holds the state; it starts closed and orders no other memory.
 */
#include "util/console_line.h"

#include <atomic>

namespace nimbo {
namespace {

std::atomic<bool> lineOpen{false};

}  // namespace

void NoteStdoutLineOpen(bool open) { lineOpen.store(open, std::memory_order_relaxed); }

bool StdoutLineOpen() { return lineOpen.load(std::memory_order_relaxed); }

}  // namespace nimbo
