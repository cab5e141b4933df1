// file_holder FILE: holds FILE open as another program may, for reading and sharing only reading,
// so that nobody else may write it, rename it or delete it. Prints "held" once it holds it and
// keeps it until its standard input ends. Exit status 0, or 1 when FILE could not be opened.
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: file_holder FILE\n");
        return 2;
    }
    HANDLE file = ::CreateFileA(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "file_holder: %s: error %lu\n", argv[1], ::GetLastError());
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    char chunk[256];
    while (std::fread(chunk, 1, sizeof chunk, stdin) > 0) {
    }
    ::CloseHandle(file);
    return 0;
}
