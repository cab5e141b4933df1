// The Linux program's command line read with Qt's own parser (QCommandLineParser) from the option
// table of command_line.h. Needs Qt6 Core, and no application object: it runs before anything
// needs a display.
#pragma once

#include <string>
#include <vector>

#include "cli/command_line.h"

namespace bx {

// `args` are the arguments without the program's name, as the process got them; option values
// come back byte for byte (a file name need not be valid UTF-8).
CommandLine ParseCommandLineQt(const std::vector<std::string>& args);

}  // namespace bx
