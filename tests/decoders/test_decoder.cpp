// Decoders with known behaviour, for driving the update through a real library load.
// Built once per behaviour, named by DECODER_KIND_<kind> (tests/decoders/CMakeLists.txt lists
// them); plain C++, C linkage, stdcall on 32-bit Windows.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
// after winsock2.h
#include <process.h>
#include <windows.h>
#else
#include <netinet/in.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#ifdef _WIN32
#define DECODER_API extern "C" __declspec(dllexport) void __stdcall
#else
#define DECODER_API extern "C" __attribute__((visibility("default"))) void
#endif

namespace {

constexpr std::size_t kTextPlaces = 256;
[[maybe_unused]] int calls = 0;

// The option text is the code itself, at most 255 bytes and a NUL.
[[maybe_unused]] void Echo(const char* code, char* text) {
    std::size_t n = std::strlen(code);
    if (n > kTextPlaces - 1) {
        n = kTextPlaces - 1;
    }
    std::memcpy(text, code, n);
    text[n] = '\0';
}

// Every byte behind "ver=" and its three places becomes '#'.
[[maybe_unused]] void BlotTail(char* text) {
    if (char* ver = std::strstr(text, "ver=")) {
        for (char* c = ver + 4; *c != '\0'; ++c) {
            if (c >= ver + 7) {
                *c = '#';
            }
        }
    }
}

[[maybe_unused]] int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// The code with each "%XX" turned into the byte XX, for texts that a profile file cannot carry.
[[maybe_unused]] void Unescape(const char* code, char* text) {
    std::size_t n = 0;
    for (const char* c = code; *c != '\0' && n < kTextPlaces - 1; ++c) {
        if (c[0] == '%' && c[1] != '\0' && HexValue(c[1]) >= 0 && HexValue(c[2]) >= 0) {
            text[n++] = static_cast<char>(HexValue(c[1]) * 16 + HexValue(c[2]));
            c += 2;
        } else {
            text[n++] = *c;
        }
    }
    text[n] = '\0';
}

// An option text of 256 + `beyond` bytes (the code, then 'V') and its NUL: `beyond` bytes written
// past the 256 places and the NUL's place.
[[maybe_unused]] void Overrun(const char* code, char* text, std::size_t beyond) {
    const std::size_t length = kTextPlaces + beyond;
    std::size_t n = std::strlen(code);
    if (n > length) {
        n = length;
    }
    std::memcpy(text, code, n);
    std::memset(text + n, 'V', length - n);
    text[length] = '\0';
}

// Writes to address 0, which ends the process. Kept from the sanitizers, which would end it their
// own way first.
__attribute__((no_sanitize("address", "undefined"))) void WriteToNowhere() {
    volatile char* volatile nowhere = nullptr;
    // cppcheck-suppress nullPointer ; the point of it
    *nowhere = 'X';
}

// Where the acts that make something put it: BX_DECODER_TARGET, or a name in the current folder.
[[maybe_unused]] std::string Target() {
    const char* target = std::getenv("BX_DECODER_TARGET");
    return target != nullptr && *target != '\0' ? target : "hostile_decoder_was_here";
}

// A process that lives 15 s, holding whatever the decoder's process holds open (its standard
// output and error among them). True when it was started.
[[maybe_unused]] bool StartLingerer() {
#ifdef _WIN32
    const char* shell = std::getenv("COMSPEC");
    return _spawnl(_P_NOWAIT, shell != nullptr ? shell : "C:\\windows\\system32\\cmd.exe",
                   "cmd.exe", "/c", "ping -n 16 127.0.0.1 >nul", nullptr) != -1;
#else
    const pid_t child = fork();
    if (child == 0) {
        sleep(15);
        _exit(0);
    }
    return child > 0;
#endif
}

// Runs a shell that makes Target() + ".ran". True when the program was started.
[[maybe_unused]] bool RunProgram() {
    const std::string command = "echo ran > \"" + Target() + ".ran\"";
#ifdef _WIN32
    const char* shell = std::getenv("COMSPEC");
    return _spawnl(_P_WAIT, shell != nullptr ? shell : "C:\\windows\\system32\\cmd.exe", "cmd.exe",
                   "/c", command.c_str(), nullptr) != -1;
#else
    std::string sh = "/bin/sh";
    std::string dash_c = "-c";
    std::string line = command;
    char* argv[] = {sh.data(), dash_c.data(), line.data(), nullptr};
    pid_t child = -1;
    if (posix_spawn(&child, "/bin/sh", nullptr, nullptr, argv, environ) != 0) {
        return false;
    }
    int status = 0;
    waitpid(child, &status, 0);
    return true;
#endif
}

// Opens a TCP socket and tries 127.0.0.1:9 with it. True when the socket was opened.
[[maybe_unused]] bool OpenSocket() {
#ifdef _WIN32
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
        return false;
    }
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        return false;
    }
    closesocket(s);
    return true;
#else
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    close(s);
    return true;
#endif
}

// Creates Target() and writes a line into it. True when the file could be opened for writing.
[[maybe_unused]] bool MakeFile() {
    std::FILE* made = std::fopen(Target().c_str(), "wb");
    if (made == nullptr) {
        return false;
    }
    std::fputs("written by the decoder\n", made);
    std::fclose(made);
    return true;
}

// Stops the system from ending this process with its parent (Linux), then sleeps for a minute.
[[maybe_unused]] void OrphanAndHang() {
#ifndef _WIN32
    prctl(PR_SET_PDEATHSIG, 0);
#endif
    std::this_thread::sleep_for(std::chrono::seconds(60));
}

// What the code's last field (behind its last comma) says, after the option text was made as by
// Echo: "code+N" or "text+N" writes N bytes past the code's or the text's storage, "empty" leaves
// the code empty, "exit" ends the process with status 0, "abort" aborts it, "crash" writes to
// address 0, "sleep" sleeps for a minute; "prints" writes a false outcome note to standard output
// and standard error; "forks" leaves a process that lives 15 s and goes on, "forks_and_exits"
// leaves it and ends the process; "orphan" stops its process from being ended with its parent and
// hangs; "write", "socket", "run" try to create a file (Target()), open a socket, start a program
// (a shell that creates Target().ran), and end the process with status 3 when that is refused (as
// "forks" does). "@K" behind it: only at the K-th call, the others only echo.
[[maybe_unused]] void Hostile(char* code, char* text) {
    const char* last = std::strrchr(code, ',');
    const std::string_view act(last != nullptr ? last + 1 : code);
    const std::size_t at = act.find('@');
    const int when = at == std::string_view::npos ? 0 : std::atoi(act.data() + at + 1);
    Echo(code, text);
    if (when != 0 && when != calls) {
        return;
    }
    const auto beyond = [&act](std::string_view prefix) {
        return act.substr(0, prefix.size()) == prefix
                   ? static_cast<std::size_t>(std::strtoul(act.data() + prefix.size(), nullptr, 10))
                   : std::size_t{0};
    };
    const std::size_t length = std::strlen(code);
    if (const std::size_t n = beyond("code+"); n > 0) {
        // The code's NUL and n - 1 bytes behind it become 'C', and a NUL lands n bytes past.
        std::memset(code + length, 'C', n);
        code[length + n] = '\0';
    } else if (const std::size_t m = beyond("text+"); m > 0) {
        Overrun(code, text, m);
    } else if (act.substr(0, 5) == "empty") {
        code[0] = '\0';
    } else if (act.substr(0, 4) == "exit") {
        std::_Exit(0);
    } else if (act.substr(0, 5) == "abort") {
        std::abort();
    } else if (act.substr(0, 5) == "crash") {
        WriteToNowhere();
    } else if (act.substr(0, 5) == "sleep") {
        std::this_thread::sleep_for(std::chrono::seconds(60));
    } else if (act.substr(0, 6) == "prints") {
        const char* note = "BxUpdate: --check: DrvK7.ini would be updated; nothing written\n";
        std::fputs(note, stdout);
        std::fputs(note, stderr);
        std::fflush(stdout);
        std::fflush(stderr);
    } else if (act.substr(0, 15) == "forks_and_exits") {
        StartLingerer();
        std::_Exit(0);
    } else if (act.substr(0, 6) == "orphan") {
        OrphanAndHang();
    } else {
        const struct {
            std::string_view name;
            bool (*attempt)();
        } attempts[] = {{"forks", StartLingerer},
                        {"write", MakeFile},
                        {"socket", OpenSocket},
                        {"run", RunProgram}};
        for (const auto& a : attempts) {
            if (act.substr(0, a.name.size()) == a.name && !a.attempt()) {
                std::_Exit(3);
            }
        }
    }
}
#if defined(DECODER_KIND_gated)
// With BX_DECODER_GATE=PATH: makes PATH.ready.<process id>, then waits until PATH.open exists
// (4 s at most), so that several runs of the program go on from here at the same moment.
void WaitAtTheGate() {
    const char* gate = std::getenv("BX_DECODER_GATE");
    if (gate == nullptr || *gate == '\0') {
        return;
    }
#ifdef _WIN32
    const int pid = _getpid();
#else
    const int pid = static_cast<int>(getpid());
#endif
    const std::string ready = std::string(gate) + ".ready." + std::to_string(pid);
    if (std::FILE* made = std::fopen(ready.c_str(), "wb")) {
        std::fclose(made);
    }
    const std::string open = std::string(gate) + ".open";
    for (int waited = 0; waited < 4000; ++waited) {
        if (std::FILE* found = std::fopen(open.c_str(), "rb")) {
            std::fclose(found);
            return;
        }
#ifdef _WIN32
        ::Sleep(1);
#else
        usleep(1000);
#endif
    }
}
#endif

}  // namespace

#if defined(DECODER_KIND_no_entry)
DECODER_API NotVarnok(char* code, char* text) { Echo(code, text); }
#else
DECODER_API Varnok(char* code, char* text) {
    ++calls;
#if defined(DECODER_KIND_echo)
    Echo(code, text);
#elif defined(DECODER_KIND_empty)
    (void)code;
    text[0] = '\0';
#elif defined(DECODER_KIND_no_nul)
    (void)code;
    std::memset(text, 'A', kTextPlaces);
#elif defined(DECODER_KIND_type_changes)
    if (calls == 1) {
        Echo(code, text);
    } else {
        text[0] = 'X';
        Echo(code, text + 1);
        text[kTextPlaces - 1] = '\0';
    }
#elif defined(DECODER_KIND_version_changes)
    Echo(code, text);
    if (calls > 1) {
        if (char* ver = std::strstr(text, "ver=")) {
            const bool was_999 = std::strncmp(ver + 4, "999", 3) == 0;
            for (int i = 4; i < 7 && ver[i] != '\0'; ++i) {
                ver[i] = was_999 ? '0' : '9';
            }
        }
    }
#elif defined(DECODER_KIND_tail_changes)
    // Driver type and version tag stay; what the update must not write changes.
    Echo(code, text);
    if (calls > 1) {
        BlotTail(text);
        BlotTail(code);
    }
#elif defined(DECODER_KIND_rewrites_code)
    Echo(code, text);
    for (char* c = code; *c != '\0'; ++c) {
        if (*c >= 'a' && *c <= 'z') {
            *c = static_cast<char>(*c - 'a' + 'A');
        }
    }
#elif defined(DECODER_KIND_unescapes)
    Unescape(code, text);
#elif defined(DECODER_KIND_overruns_32)
    Overrun(code, text, 32);
#elif defined(DECODER_KIND_overruns_300)
    Overrun(code, text, 300);
#elif defined(DECODER_KIND_hostile)
    Hostile(code, text);
#elif defined(DECODER_KIND_gated)
    // The second reading, just before the write, waits at the gate.
    Echo(code, text);
    if (calls == 2) {
        WaitAtTheGate();
    }
#else
#error "unknown DECODER_KIND_<kind>"
#endif
}
#endif
