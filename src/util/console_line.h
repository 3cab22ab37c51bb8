// Whether standard output ends in the middle of a line: a line redrawn in place (the progress
// bar's) is left open between drawings. Whoever writes such a line notes it here, and whoever must
// print on a line of its own at any moment (the interrupt watch's "interrupt") reads it, without
// either knowing the other.
#pragma once

namespace nimbo {

/// Records whether the last text written to standard output left its line open.
void NoteStdoutLineOpen(bool open);

/// Whether standard output ends in the middle of a line. Safe from any thread.
bool StdoutLineOpen();

}  // namespace nimbo
