// The decoder's host on Windows: the program started again with CreateProcessW, in a job that
// ends it with the program, talking over a named pipe that the program reads and writes
// overlapped, so that every wait has a deadline; its storage in memory from VirtualAlloc followed
// by a page with no access. Needs <windows.h> (Kernel32) and the C runtime's _set_error_mode.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/decoder.h"
#include "platform/decoder_host.h"
#include "platform/last_error.h"

namespace bx {
namespace decoder_host {
namespace {

// How long a host whose channel was closed may take to end by itself.
constexpr DWORD kEndWaitMs = 1000;

std::string ExceptionName(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION:
            return ", an access violation";
        case EXCEPTION_STACK_OVERFLOW:
            return ", a stack overflow";
        case EXCEPTION_ILLEGAL_INSTRUCTION:
        case EXCEPTION_PRIV_INSTRUCTION:
            return ", an illegal instruction";
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
            return ", a division by zero";
        case EXCEPTION_IN_PAGE_ERROR:
            return ", a page that could not be read in";
        case 0xC0000374:  // STATUS_HEAP_CORRUPTION
            return ", a damaged heap";
        case 0xC0000409:  // STATUS_STACK_BUFFER_OVERRUN
            return ", a stack buffer overrun";
        default:
            return "";
    }
}

// How a host that ended with `code` ended: an exception's status (from 0xC0000000 up) is a crash.
std::string HowEnded(DWORD code) {
    if (code >= 0xC0000000) {
        char hex[16];
        std::snprintf(hex, sizeof(hex), "0x%08lX", static_cast<unsigned long>(code));
        return "crashed (exception " + std::string(hex) + ExceptionName(code) + ")";
    }
    return "ended its process (exit status " + std::to_string(code) + ") without an answer";
}

class Win32Host final : public HostProcess {
  public:
    Win32Host(HANDLE process, HANDLE pipe, HANDLE event, HANDLE job)
        : process_(process), pipe_(pipe), event_(event), job_(job) {}
    ~Win32Host() override {
        Kill();
        ::CloseHandle(event_);
    }
    Win32Host(const Win32Host&) = delete;
    Win32Host& operator=(const Win32Host&) = delete;

    void SetDeadline(Clock::time_point deadline) override {
        deadline_ = deadline;
        timed_out_ = false;
    }
    bool TimedOut() const override { return timed_out_; }

    bool Read(char* bytes, std::size_t size) override {
        while (size > 0) {
            DWORD n = 0;
            if (!Transfer(true, bytes, size, n) || n == 0) {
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
            if (!Transfer(false, const_cast<char*>(bytes), size, n) || n == 0) {
                return false;
            }
            bytes += n;
            size -= n;
        }
        return true;
    }

    std::string WaitForEnd() override {
        if (process_ == nullptr) {
            return "ended its process without an answer";
        }
        if (::WaitForSingleObject(process_, MsLeft()) != WAIT_OBJECT_0) {
            Kill();
            return {};
        }
        DWORD code = 0;
        const bool known = ::GetExitCodeProcess(process_, &code) != 0;
        Kill();
        return known ? HowEnded(code) : "ended its process without an answer";
    }

    void Kill() noexcept override {
        CloseChannel();
        if (process_ != nullptr) {
            ::TerminateProcess(process_, 1);
            ::WaitForSingleObject(process_, kEndWaitMs);
            ::CloseHandle(process_);
            process_ = nullptr;
        }
        if (job_ != nullptr) {
            ::CloseHandle(job_);  // ends whatever the host started
            job_ = nullptr;
        }
    }

    void Close() noexcept override {
        CloseChannel();
        if (process_ != nullptr && ::WaitForSingleObject(process_, kEndWaitMs) == WAIT_OBJECT_0) {
            ::CloseHandle(process_);
            process_ = nullptr;
        }
        Kill();
    }

  private:
    DWORD MsLeft() const {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        return left <= 0 ? 0 : left >= 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(left);
    }

    // One read or write of at most `size` bytes, waited for until the deadline.
    bool Transfer(bool read, char* bytes, std::size_t size, DWORD& done) {
        if (pipe_ == nullptr) {
            return false;
        }
        const DWORD chunk = size > 0x10000 ? 0x10000 : static_cast<DWORD>(size);
        OVERLAPPED overlapped{};
        overlapped.hEvent = event_;
        ::ResetEvent(event_);
        const BOOL at_once = read ? ::ReadFile(pipe_, bytes, chunk, nullptr, &overlapped)
                                  : ::WriteFile(pipe_, bytes, chunk, nullptr, &overlapped);
        if (!at_once && ::GetLastError() != ERROR_IO_PENDING) {
            return false;  // the pipe is broken: the host ended, or closed its end
        }
        if (!at_once && ::WaitForSingleObject(event_, MsLeft()) != WAIT_OBJECT_0) {
            ::CancelIo(pipe_);
            ::GetOverlappedResult(pipe_, &overlapped, &done, TRUE);
            timed_out_ = true;
            return false;
        }
        return ::GetOverlappedResult(pipe_, &overlapped, &done, FALSE) != 0;
    }

    void CloseChannel() noexcept {
        if (pipe_ != nullptr) {
            ::CloseHandle(pipe_);
            pipe_ = nullptr;
        }
    }

    HANDLE process_;
    HANDLE pipe_;
    HANDLE event_;
    HANDLE job_;
    Clock::time_point deadline_ = Clock::now();
    bool timed_out_ = false;
};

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

[[noreturn]] void CannotStart(const std::string& why) {
    throw std::runtime_error("the decoder's process could not be started" +
                             (why.empty() ? std::string() : ": " + why));
}

std::wstring Wide(const std::string& text) {
    const int n = ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(n > 0 ? static_cast<std::size_t>(n) : 1, L'\0');
    if (n > 0) {
        ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), n);
    }
    wide.pop_back();
    return wide;
}

std::wstring ProgramPath() {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) {
            return {};
        }
        if (n < path.size()) {
            return std::wstring(path.data(), n);
        }
        path.resize(path.size() * 2);
    }
}

// A job that ends the host when the program ends, however it ends; null where the system has
// none to give.
HANDLE EndingJob() {
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) {
        return nullptr;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                   sizeof(limits))) {
        ::CloseHandle(job);
        return nullptr;
    }
    return job;
}

// Ends the host at once with the exception's status, which the program reports: no error box,
// no debugger, nothing that waits for a user.
LONG WINAPI EndByException(EXCEPTION_POINTERS* exception) {
    ::TerminateProcess(::GetCurrentProcess(), exception->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

std::unique_ptr<HostProcess> StartHost(const std::string& host) {
    static LONG started = 0;
    const std::string name =
        "\\\\.\\pipe\\BxUpdate.decoder." + std::to_string(::GetCurrentProcessId()) + "." +
        std::to_string(::GetTickCount()) + "." + std::to_string(::InterlockedIncrement(&started));
    // One instance, made here first, for this machine's processes only.
    HANDLE ours = ::CreateNamedPipeA(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0x10000,
        0x10000, 0, nullptr);
    if (ours == INVALID_HANDLE_VALUE) {
        CannotStart(LastErrorText());
    }
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE theirs = ::CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inherited,
                                  OPEN_EXISTING, 0, nullptr);
    if (theirs == INVALID_HANDLE_VALUE) {
        const std::string why = LastErrorText();
        ::CloseHandle(ours);
        CannotStart(why);
    }
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        const std::string why = LastErrorText();
        ::CloseHandle(theirs);
        ::CloseHandle(ours);
        CannotStart(why);
    }

    const std::wstring program = host.empty() ? ProgramPath() : Wide(host);
    std::wstring command = L"\"" + program + L"\" " + Wide(kDecoderHostSwitch) + L" " +
                           std::to_wstring(reinterpret_cast<std::uintptr_t>(theirs));
    // No standard handles: nothing the decoder prints reaches the program's outputs.
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION started_process{};
    const BOOL created =
        ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                         nullptr, nullptr, &startup, &started_process);
    const std::string why = created ? std::string() : LastErrorText();
    ::CloseHandle(theirs);
    if (!created) {
        ::CloseHandle(event);
        ::CloseHandle(ours);
        CannotStart(why);
    }
    HANDLE job = EndingJob();
    if (job != nullptr && !::AssignProcessToJobObject(job, started_process.hProcess)) {
        ::CloseHandle(job);
        job = nullptr;
    }
    ::ResumeThread(started_process.hThread);
    ::CloseHandle(started_process.hThread);
    return std::make_unique<Win32Host>(started_process.hProcess, ours, event, job);
}

GuardedRegion::GuardedRegion(std::size_t size) {
    SYSTEM_INFO system{};
    ::GetSystemInfo(&system);
    const std::size_t page = system.dwPageSize > 0 ? system.dwPageSize : 4096;
    size_ = (size + kGuardBytes + page - 1) / page * page;
    mapped_ = size_ + page;
    data_ = static_cast<char*>(
        ::VirtualAlloc(nullptr, mapped_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD was = 0;
    if (data_ == nullptr) {
        throw std::bad_alloc();
    }
    if (!::VirtualProtect(data_ + size_, page, PAGE_NOACCESS, &was)) {
        ::VirtualFree(data_, 0, MEM_RELEASE);
        throw std::bad_alloc();
    }
}

GuardedRegion::~GuardedRegion() { ::VirtualFree(data_, 0, MEM_RELEASE); }

}  // namespace decoder_host

int RunDecoderHost(int argc, char** argv) {
    // A decoder's crash ends the host with its exception's status, and its abort with the C
    // runtime's status 3, without a box that would wait for a user.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    ::SetUnhandledExceptionFilter(decoder_host::EndByException);
    ::_set_error_mode(_OUT_TO_STDERR);
    if (argc < 3) {
        return 1;
    }
    HANDLE pipe =
        reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(argv[2], nullptr, 10)));
    if (pipe == nullptr || ::GetFileType(pipe) != FILE_TYPE_PIPE) {
        return 1;
    }
    decoder_host::HandleChannel channel(pipe);
    return decoder_host::ServeCalls(channel);
}

}  // namespace bx
