// What the program's two faces, the window and the command line, have in common once an update
// has run: the line it adds to the log of runs.
#pragma once

#include <string_view>

#include "run_log/run_log.h"
#include "update/update.h"

namespace bx {

// The log's line for `outcome`, run from `face` (kWindowFace, kCommandLineFace): its outcome
// field completed, unchanged, failed or partial.
RunLogEntry RunLogEntryOf(const Outcome& outcome, std::string_view face);

}  // namespace bx
