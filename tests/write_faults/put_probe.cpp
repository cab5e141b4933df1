// put_probe: one put or one get of the profile routines, for the write-fault runs (the table of
// write_contract.py, the whole-program cases, the crash states), natively and under Wine:
//   put_probe [--wait-for FILE] SECTION KEY VALUE [KEY VALUE ...] FILE
//       WritePrivateProfileStringA for one key, WriteProfileKeys for more (ours, or Kernel32's
//       in put_probe_kernel32.exe). Exit status 0 when the put returned nonzero, 1 when it
//       returned 0 (and "error N" on standard error, N being the last error), 2 for a wrong
//       command line. --wait-for first waits until FILE exists, so that writers started one by
//       one put at the same moment.
//   put_probe --get SECTION KEY FILE
//       One GetPrivateProfileStringA (default "-"), its value on standard output; exit status 0.
//   put_probe --hold MS FILE
//       Holds FILE open for reading (under Windows sharing reads only) for MS milliseconds; writes
//       "held" on standard output once it holds it (exit status 1 when it cannot open it).
#include <cstdio>
#include <cstring>
#include <vector>

#include "profile/profile.h"
#include "tests/write_faults/put_probe_os.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: put_probe [--wait-for FILE] SECTION KEY VALUE [KEY VALUE ...] FILE\n"
                 "       put_probe --get SECTION KEY FILE\n"
                 "       put_probe --hold MS FILE\n");
    return 2;
}

int Get(const char* section, const char* key, const char* file) {
    char value[4096];
    const bx::ProfileSize n =
        bx::GetPrivateProfileStringA(section, key, "-", value, sizeof value, file);
    std::fwrite(value, 1, n, stdout);
    return 0;
}

// argv[first..argc-1]: SECTION KEY VALUE [KEY VALUE ...] FILE.
int Put(int first, int argc, char** argv) {
    const int count = argc - first;
    if (count < 4 || count % 2 != 0) {
        return Usage();
    }
    const char* file = argv[argc - 1];
    int result = 0;
    if (count == 4) {
        result =
            bx::WritePrivateProfileStringA(argv[first], argv[first + 1], argv[first + 2], file);
    } else {
        std::vector<bx::ProfileKey> keys;
        for (int i = first + 1; i + 1 < argc - 1; i += 2) {
            keys.push_back({argv[i], argv[i + 1]});
        }
        result = bx::WriteProfileKeys(argv[first], keys, file);
    }
    if (result != 0) {
        return 0;
    }
    std::fprintf(stderr, "error %lu\n", probe::LastError());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--get") == 0) {
        return Get(argv[2], argv[3], argv[4]);
    }
    if (argc == 4 && std::strcmp(argv[1], "--hold") == 0) {
        return probe::Hold(argv[2], argv[3]);
    }
    if (argc > 2 && std::strcmp(argv[1], "--wait-for") == 0) {
        probe::WaitUntilThere(argv[2]);
        return Put(3, argc, argv);
    }
    return Put(1, argc, argv);
}
