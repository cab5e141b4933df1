#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "tests/write_faults/put_probe_os.h"

namespace probe {

unsigned long LastError() { return static_cast<unsigned long>(errno); }

void WaitUntilThere(const char* file) {
    while (access(file, F_OK) != 0) {
        usleep(1000);
    }
}

int Hold(const char* ms, const char* file) {
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "error %d\n", errno);
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    usleep(static_cast<useconds_t>(std::strtoul(ms, nullptr, 10) * 1000));
    close(fd);
    return 0;
}

}  // namespace probe
