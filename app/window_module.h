// The Linux program's window as a module of its own (bxupdate-window.so, made of main_qt.cpp),
// which the program loads only when it opens the window: the command line runs without the
// toolkit. Toolkit-free; the loading is window_module_posix.cpp.
#pragma once

#include <string>

#include "decoder/decoder.h"

namespace bx {

// The module's one entry, exported by the name kWindowMainName: opens the window with the
// program's `argc` and `argv` (the toolkit reads its own options there), runs the update as its
// load event with `decoder`, whose host the caller may have started already, and the carrier file
// `carrier_file` (a:\CODE.INI unless --carrier named another), shows the window and
// returns the program's exit status once it is closed. Faults of the update end as the window
// shows them; the toolkit ends the process itself where it cannot start (no display).
using WindowMain = int(int argc, char** argv, Decoder& decoder, const std::string& carrier_file);

inline constexpr const char* kWindowMainName = "bx_window_main";

// The module's place relative to the folder of the running program, as it is installed
// (bin/bxupdate, lib/bxupdate/bxupdate-window.so) and as the build tree lays it out.
inline constexpr const char* kWindowModuleFromProgram = "../lib/bxupdate/bxupdate-window.so";

// Loads the module from its place beside the running program (never by the library path) and
// returns its entry; the module stays loaded until the process ends. Throws std::runtime_error
// naming the module and the loader's reason when the program's folder cannot be read, the module
// cannot be loaded or holds no entry.
WindowMain* LoadWindowModule();

}  // namespace bx
