// Loaded with LD_PRELOAD into a program, holds it back at its start (all its libraries loaded,
// before main) until a gate opens, so that several programs run their main at the same moment.
//
//   BX_START_READY_FD=N  a byte is written here first: the program is loaded and waits
//   BX_START_GATE_FD=N   then it reads here until end of file: the gate opens when the last
//                        writer of that pipe closes it
// Both descriptors are closed before main. Without the variables it does nothing.
#include <stdlib.h>
#include <unistd.h>

static int Fd(const char* name) {
    const char* value = getenv(name);
    return value != NULL ? atoi(value) : -1;
}

__attribute__((constructor)) static void WaitAtTheGate(void) {
    const int ready = Fd("BX_START_READY_FD");
    const int gate = Fd("BX_START_GATE_FD");
    if (ready >= 0) {
        (void)!write(ready, "r", 1);
        close(ready);
    }
    if (gate >= 0) {
        char byte;
        while (read(gate, &byte, 1) > 0) {
        }
        close(gate);
    }
    unsetenv("BX_START_READY_FD");
    unsetenv("BX_START_GATE_FD");
}
