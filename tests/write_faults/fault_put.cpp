// fault_put SECTION KEY VALUE [KEY VALUE ...] FILE: one put, for running under the interposed fault
// library: WritePrivateProfileStringA for one key, WriteProfileKeys for more. Exit status 0 when
// the put returned nonzero, 1 when it returned 0, 2 for a wrong command line. fault_put --get
// SECTION KEY FILE: one GetPrivateProfileStringA (default "-"), its value on standard output; exit
// status 0.
#include <cstdio>
#include <cstring>
#include <vector>

#include "profile/profile.h"

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--get") == 0) {
        char value[4096];
        const bx::ProfileSize n =
            bx::GetPrivateProfileStringA(argv[2], argv[3], "-", value, sizeof value, argv[4]);
        std::fwrite(value, 1, n, stdout);
        return 0;
    }
    if (argc < 5 || argc % 2 == 0) {
        std::fprintf(stderr,
                     "usage: fault_put SECTION KEY VALUE [KEY VALUE ...] FILE\n"
                     "       fault_put --get SECTION KEY FILE\n");
        return 2;
    }
    const char* file = argv[argc - 1];
    if (argc == 5) {
        return bx::WritePrivateProfileStringA(argv[1], argv[2], argv[3], file) != 0 ? 0 : 1;
    }
    std::vector<bx::ProfileKey> keys;
    for (int i = 2; i + 1 < argc - 1; i += 2) {
        keys.push_back({argv[i], argv[i + 1]});
    }
    return bx::WriteProfileKeys(argv[1], keys, file) != 0 ? 0 : 1;
}
