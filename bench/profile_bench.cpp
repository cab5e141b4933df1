// Times the profile routines on one file: `get` reads [Driver] Code, `put` writes it. Built
// against our routines (Linux; and with mingw-w64, run under Wine), and with mingw-w64 against
// Kernel32 (profile_bench_kernel32.exe, with tests/profile/profile_kernel32.cpp).
//
//   profile_bench get|put FILE CALLS BUDGET_MS
//
// Makes up to CALLS calls in a row, the first in a fresh process, and stops early once the calls
// have taken BUDGET_MS. Prints one line:
//   first_ns=N calls=N total_ns=N baseline_kib=N peak_kib=N
// first_ns: the first call; total_ns: all calls together; baseline_kib and peak_kib: the process's
// peak resident memory before the first call and after the last. Exits 1 when a call fails.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "profile/profile.h"

#ifdef _WIN32
#include <windows.h>
// After <windows.h>, which it needs.
#include <psapi.h>
#else
#include <fstream>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Peak resident memory of this process so far, in KiB; 0 when it cannot be read.
std::uint64_t PeakResidentKib() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof(counters);
    if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters))) {
        return 0;
    }
    return counters.PeakWorkingSetSize / 1024;
#else
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtoull(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
#endif
}

// A value of fixed length that differs from call to call and from run to run, so that every put
// changes the file (a routine may skip a write that changes nothing) and its size stays the same.
std::string ValueFor(std::uint64_t run, std::uint64_t call) {
    char text[16];
    std::snprintf(text, sizeof text, "%04u-%04u", static_cast<unsigned>(run % 10000),
                  static_cast<unsigned>(call % 10000));
    return text;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 5 || (std::strcmp(argv[1], "get") != 0 && std::strcmp(argv[1], "put") != 0)) {
        std::fprintf(stderr, "usage: profile_bench get|put FILE CALLS BUDGET_MS\n");
        return 2;
    }
    const bool put = std::strcmp(argv[1], "put") == 0;
    const char* file = argv[2];
    const long calls = std::strtol(argv[3], nullptr, 10);
    const auto budget = std::chrono::milliseconds(std::strtol(argv[4], nullptr, 10));
    const auto run = static_cast<std::uint64_t>(
        std::chrono::system_clock::now().time_since_epoch().count() / 1000);

    char returned[256];
    const std::uint64_t baseline = PeakResidentKib();
    std::chrono::nanoseconds first{0};
    std::chrono::nanoseconds total{0};
    long done = 0;
    while (done < calls && (done == 0 || total < budget)) {
        const std::string value = ValueFor(run, static_cast<std::uint64_t>(done));
        const auto start = Clock::now();
        const bool ok =
            put ? bx::WritePrivateProfileStringA("Driver", "Code", value.c_str(), file) != 0
                : bx::GetPrivateProfileStringA("Driver", "Code", "", returned, sizeof returned,
                                               file) != 0;
        const auto elapsed = Clock::now() - start;
        if (!ok) {
            std::fprintf(stderr, "profile_bench: %s failed on %s\n", argv[1], file);
            return 1;
        }
        if (done == 0) {
            first = elapsed;
        }
        total += elapsed;
        ++done;
    }
    std::printf("first_ns=%lld calls=%ld total_ns=%lld baseline_kib=%llu peak_kib=%llu\n",
                static_cast<long long>(first.count()), done, static_cast<long long>(total.count()),
                static_cast<unsigned long long>(baseline),
                static_cast<unsigned long long>(PeakResidentKib()));
    return 0;
}
