// fault_put SECTION KEY VALUE FILE: one WritePrivateProfileStringA, for running under the
// interposed fault library. Exit status 0 when the put returned nonzero, 1 when it returned 0,
// 2 for a wrong command line.
#include <cstdio>

#include "platform/profile.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: fault_put SECTION KEY VALUE FILE\n");
        return 2;
    }
    return bx::WritePrivateProfileStringA(argv[1], argv[2], argv[3], argv[4]) != 0 ? 0 : 1;
}
