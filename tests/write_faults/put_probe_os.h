// What put_probe does differently on each system (put_probe_posix.cpp, put_probe_win32.cpp).
#pragma once

namespace probe {

// The last error of the routines: errno, or GetLastError().
unsigned long LastError();

// Returns once `file` exists, looking every millisecond.
void WaitUntilThere(const char* file);

// Holds `file` open for reading for `ms` milliseconds (on Windows sharing reads only), after
// writing "held" on standard output. Returns the exit status: 0, or 1 (and "error N" on standard
// error) when the file cannot be opened.
int Hold(const char* ms, const char* file);

}  // namespace probe
