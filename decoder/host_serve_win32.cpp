// The decoder's host on Windows, its own side (BxUpdateHost.exe, decoder/host_main_win32.cpp):
// the channel's end and the program's process handle that it inherited checked, a watch that ends
// the host with the program, a crash that ends it at once with its exception's status, and the
// calls served. Needs <windows.h> (Kernel32) and the C runtime's _set_error_mode.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "decoder/decoder.h"
#include "decoder/decoder_host.h"
#include "platform/handle_win32.h"

namespace bx {
namespace decoder_host {
namespace {

// The host's end of the pipe, read and written as it stands.
class HandleChannel final : public Channel {
  public:
    explicit HandleChannel(HANDLE pipe) : pipe_(pipe) {}
    bool Read(char* bytes, std::size_t size) override {
        while (size > 0) {
            DWORD n = 0;
            if (!::ReadFile(pipe_, bytes, Chunk(size), &n, nullptr) || n == 0) {
                return false;
            }
            bytes += n;
            size -= n;
        }
        return true;
    }
    bool Write(const char* bytes, std::size_t size) override {
        while (size > 0) {
            DWORD n = 0;
            if (!::WriteFile(pipe_, bytes, Chunk(size), &n, nullptr) || n == 0) {
                return false;
            }
            bytes += n;
            size -= n;
        }
        return true;
    }

  private:
    static DWORD Chunk(std::size_t size) {
        return size > 0x10000 ? 0x10000 : static_cast<DWORD>(size);
    }
    HANDLE pipe_;
};

// Ends the host at once with the exception's status, which the program reports: no error box,
// no debugger, nothing that waits for a user.
LONG WINAPI EndByException(EXCEPTION_POINTERS* exception) {
    ::TerminateProcess(::GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

// True when `parent` is a process that still runs and holds the other end of `pipe`, as far as
// the system tells (Wine names no process for either end of a pipe).
bool ParentServes(HANDLE parent, HANDLE pipe) {
    const DWORD parent_id = ::GetProcessId(parent);
    if (parent_id == 0 || ::WaitForSingleObject(parent, 0) != WAIT_TIMEOUT) {
        return false;
    }
    ULONG server = 0;
    return !::GetNamedPipeServerProcessId(pipe, &server) || server == 0 || server == parent_id;
}

// The host's watch on the program: ends the host when `parent` (a process handle) ends.
DWORD WINAPI EndWithParent(void* parent) {
    ::WaitForSingleObject(static_cast<HANDLE>(parent), INFINITE);
    ::TerminateProcess(::GetCurrentProcess(), 1);
    return 0;
}

}  // namespace
}  // namespace decoder_host

int RunDecoderHost(int argc, char** argv) {
    // Libraries loaded by name, by the decoder or the system's parts, are looked for in the
    // host's folder (the program's) and the system folder only, as in the program.
    if (::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                                   LOAD_LIBRARY_SEARCH_SYSTEM32) == 0) {
        return 1;
    }
    // A decoder's crash ends the host with its exception's status, and its abort with the C
    // runtime's status 3, without a box that would wait for a user.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    ::SetUnhandledExceptionFilter(decoder_host::EndByException);
    ::_set_error_mode(_OUT_TO_STDERR);
    if (argc < 4) {
        return 1;
    }
    const auto handle = [](const char* text) {
        return reinterpret_cast<HANDLE>(
            static_cast<std::uintptr_t>(std::strtoull(text, nullptr, 10)));
    };
    // Both inherited, and held for the life of the host (the watch waits on the program's).
    HANDLE pipe = handle(argv[2]);
    HANDLE parent = handle(argv[3]);
    if (pipe == nullptr || ::GetFileType(pipe) != FILE_TYPE_PIPE || parent == nullptr ||
        !decoder_host::ParentServes(parent, pipe)) {
        return 1;
    }
    // Nothing that the decoder starts inherits the channel or the watch on the program.
    ::SetHandleInformation(pipe, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(parent, HANDLE_FLAG_INHERIT, 0);
    // The host ends with the program that started it, whatever it is doing then.
    const Handle watch(::CreateThread(nullptr, 0, decoder_host::EndWithParent, parent, 0, nullptr));
    if (!watch.ok()) {
        return 1;
    }
    decoder_host::HandleChannel channel(pipe);
    return decoder_host::ServeCalls(channel);
}

}  // namespace bx
