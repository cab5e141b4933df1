// put_probe, for the Windows build's write-fault runs under Wine (wine_faults.py):
//   put_probe [--wait-for FILE] SECTION KEY VALUE FILE
//       One WritePrivateProfileStringA: ours, or Kernel32's in put_probe_kernel32.exe. Exit status
//       0 when it returned nonzero, 1 when it returned 0 (and "error N" on standard error, N being
//       the last error), 2 for a wrong command line. --wait-for first waits until FILE exists, so
//       that writers started one by one put at the same moment.
//   put_probe --hold MS FILE
//       Holds FILE open for reading, sharing reads only, for MS milliseconds; writes "held" on
//       standard output once it holds it (exit status 1 when it cannot open it).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "profile/profile.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: put_probe [--wait-for FILE] SECTION KEY VALUE FILE\n"
                 "       put_probe --hold MS FILE\n");
    return 2;
}

int Hold(const char* ms, const char* file) {
    const HANDLE held = ::CreateFileA(file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "error %lu\n", ::GetLastError());
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    ::Sleep(static_cast<DWORD>(std::strtoul(ms, nullptr, 10)));
    ::CloseHandle(held);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    if (argc == 4 && std::strcmp(argv[1], "--hold") == 0) {
        return Hold(argv[2], argv[3]);
    }
    if (argc == 7 && std::strcmp(argv[1], "--wait-for") == 0) {
        while (::GetFileAttributesA(argv[2]) == INVALID_FILE_ATTRIBUTES) {
            ::Sleep(1);
        }
        first = 3;
    } else if (argc != 5) {
        return Usage();
    }
    if (bx::WritePrivateProfileStringA(argv[first], argv[first + 1], argv[first + 2],
                                       argv[first + 3]) != 0) {
        return 0;
    }
    std::fprintf(stderr, "error %lu\n", ::GetLastError());
    return 1;
}
