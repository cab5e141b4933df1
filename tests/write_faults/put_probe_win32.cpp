#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/handle_win32.h"
#include "tests/write_faults/put_probe_os.h"

namespace probe {

unsigned long LastError() { return ::GetLastError(); }

void WaitUntilThere(const char* file) {
    while (::GetFileAttributesA(file) == INVALID_FILE_ATTRIBUTES) {
        ::Sleep(1);
    }
}

int Hold(const char* ms, const char* file) {
    const bx::Handle held(::CreateFileA(file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!held.ok()) {
        std::fprintf(stderr, "error %lu\n", ::GetLastError());
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    ::Sleep(static_cast<DWORD>(std::strtoul(ms, nullptr, 10)));
    return 0;
}

}  // namespace probe
