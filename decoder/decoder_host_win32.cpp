// The decoder's host on Windows: the program started again with CreateProcessW, in a job from its
// first moment that ends it with the program and lets it start no other program, with nothing of
// the program's but the channel's handles; talking over a named pipe that the program reads and
// writes overlapped, so that every wait has a deadline; its storage in memory from VirtualAlloc
// followed by a page with no access. Needs <windows.h> (Kernel32) and the C runtime's
// _set_error_mode.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "decoder/decoder.h"
#include "decoder/decoder_host.h"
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
            if (!Transfer(true, bytes, size, n) || n == 0 || StartedAProgram()) {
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
        if (StartedAProgram()) {
            Kill();
            return "started a program, which it may not do (both were ended)";
        }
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
        if (job_ != nullptr) {
            ::TerminateJobObject(job_, 1);
        }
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
    // True when the decoder started a program: a process came into the host's job after the host
    // first spoke, before which it loads nothing (under Wine its first use of the desktop may start
    // the desktop's own process there). The job's limit refuses it where the system keeps that
    // limit (not under Wine). Everything in the job is then ended at once, the host with it.
    bool StartedAProgram() noexcept {
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
        if (started_program_ || job_ == nullptr ||
            !::QueryInformationJobObject(job_, JobObjectBasicAccountingInformation, &accounting,
                                         sizeof(accounting), nullptr)) {
            return started_program_;
        }
        if (own_processes_ == 0) {
            own_processes_ = accounting.TotalProcesses;
        }
        if (accounting.TotalProcesses <= own_processes_) {
            return false;
        }
        started_program_ = true;
        ::TerminateJobObject(job_, 1);
        return true;
    }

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
        if (!at_once) {
            // The host's end is waited for too: a host that ends before it answers is said at
            // once, even when a process it started still holds the channel open.
            const HANDLE waits[] = {event_, process_};
            const DWORD woken =
                ::WaitForMultipleObjects(process_ != nullptr ? 2 : 1, waits, FALSE, MsLeft());
            if (woken != WAIT_OBJECT_0) {
                ::CancelIo(pipe_);
                const bool got = ::GetOverlappedResult(pipe_, &overlapped, &done, TRUE) != 0;
                if (got && done > 0) {
                    return true;  // it answered as it ended
                }
                timed_out_ = woken != WAIT_OBJECT_0 + 1;
                return false;
            }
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
    bool started_program_ = false;
    DWORD own_processes_ = 0;  // in the job when the host first spoke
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

// A handle that closes itself.
class Owned {
  public:
    explicit Owned(HANDLE handle = nullptr)
        : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~Owned() {
        if (handle_ != nullptr) {
            ::CloseHandle(handle_);
        }
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    HANDLE get() const { return handle_; }
    HANDLE release() { return std::exchange(handle_, nullptr); }

  private:
    HANDLE handle_;
};

// The host's job, held by the program only (its handle is not inherited): when the program ends,
// however it ends, the system closes it and ends everything in it. One process at a time (the
// host: the decoder starts no program), no breakaway, a crash ends the process at once, and
// nothing of the user's desktop beyond the host's own windows. Throws as CannotStart.
HANDLE HostJob() {
    Owned job(::CreateJobObjectW(nullptr, nullptr));
    if (job.get() == nullptr) {
        CannotStart("no job for it: " + LastErrorText());
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
                                              JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION |
                                              JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
    limits.BasicLimitInformation.ActiveProcessLimit = 1;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof(limits))) {
        CannotStart("no limits for its job: " + LastErrorText());
    }
    JOBOBJECT_BASIC_UI_RESTRICTIONS ui{};
    ui.UIRestrictionsClass = JOB_OBJECT_UILIMIT_DESKTOP | JOB_OBJECT_UILIMIT_DISPLAYSETTINGS |
                             JOB_OBJECT_UILIMIT_EXITWINDOWS | JOB_OBJECT_UILIMIT_GLOBALATOMS |
                             JOB_OBJECT_UILIMIT_HANDLES | JOB_OBJECT_UILIMIT_READCLIPBOARD |
                             JOB_OBJECT_UILIMIT_SYSTEMPARAMETERS |
                             JOB_OBJECT_UILIMIT_WRITECLIPBOARD;
    if (!::SetInformationJobObject(job.get(), JobObjectBasicUIRestrictions, &ui, sizeof(ui))) {
        CannotStart("no limits for its job: " + LastErrorText());
    }
    return job.release();
}

// The attributes of the host's start: it inherits `handles` only, and is born in `job` where the
// system can do that (Windows 10 1607 on, Wine); `in_job` says whether it can.
class StartAttributes {
  public:
    StartAttributes(std::vector<HANDLE> handles, HANDLE job)
        : handles_(std::move(handles)), job_(job) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 2, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (size == 0 || !::InitializeProcThreadAttributeList(list_, 2, 0, &size)) {
            CannotStart("no attributes for its start: " + LastErrorText());
        }
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                         handles_.data(), handles_.size() * sizeof(HANDLE), nullptr,
                                         nullptr)) {
            const std::string why = LastErrorText();
            ::DeleteProcThreadAttributeList(list_);
            CannotStart("cannot limit the handles it inherits: " + why);
        }
        in_job_ = ::UpdateProcThreadAttribute(list_, 0, kJobList, &job_, sizeof(job_), nullptr,
                                              nullptr) != 0;
    }
    ~StartAttributes() { ::DeleteProcThreadAttributeList(list_); }
    StartAttributes(const StartAttributes&) = delete;
    StartAttributes& operator=(const StartAttributes&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST list() const { return list_; }
    bool in_job() const { return in_job_; }

  private:
    // PROC_THREAD_ATTRIBUTE_JOB_LIST, which older SDK headers lack.
    static constexpr DWORD_PTR kJobList = 0x0002000D;
    std::vector<HANDLE> handles_;
    HANDLE job_;
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
    bool in_job_ = false;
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

std::unique_ptr<HostProcess> StartHost(const std::string& host) {
    static LONG started = 0;
    // The job first: the host is never without it.
    Owned job(HostJob());
    const std::string name =
        "\\\\.\\pipe\\BxUpdate.decoder." + std::to_string(::GetCurrentProcessId()) + "." +
        std::to_string(::GetTickCount()) + "." + std::to_string(::InterlockedIncrement(&started));
    // One instance, made here first, for this machine's processes only.
    Owned ours(::CreateNamedPipeA(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0x10000,
        0x10000, 0, nullptr));
    if (ours.get() == nullptr) {
        CannotStart(LastErrorText());
    }
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Owned theirs(::CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inherited,
                               OPEN_EXISTING, 0, nullptr));
    // The program itself, for the host to watch: it ends when the program does.
    HANDLE self = nullptr;
    if (theirs.get() == nullptr ||
        !::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(),
                           &self, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, 0)) {
        CannotStart(LastErrorText());
    }
    Owned parent(self);
    // Its standard handles: the null device, never the program's.
    Owned nothing(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0,
                                nullptr));
    Owned event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (nothing.get() == nullptr || event.get() == nullptr) {
        CannotStart(LastErrorText());
    }
    const StartAttributes attributes({theirs.get(), parent.get(), nothing.get()}, job.get());

    const std::wstring program = host.empty() ? ProgramPath() : Wide(host);
    std::wstring command = L"\"" + program + L"\" " + Wide(kDecoderHostSwitch) + L" " +
                           std::to_wstring(reinterpret_cast<std::uintptr_t>(theirs.get())) + L" " +
                           std::to_wstring(reinterpret_cast<std::uintptr_t>(parent.get()));
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nothing.get();
    startup.StartupInfo.hStdOutput = nothing.get();
    startup.StartupInfo.hStdError = nothing.get();
    startup.lpAttributeList = attributes.list();
    // Not suspended: a host that the program's death leaves outside its job (where the system
    // cannot start it in one) runs, finds the program gone and ends; it waits for the library's
    // name, which comes only once it is in the job, before it loads anything.
    PROCESS_INFORMATION started_process{};
    if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                          EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                          &started_process)) {
        CannotStart(LastErrorText());
    }
    ::CloseHandle(started_process.hThread);
    Owned process(started_process.hProcess);
    BOOL in_job = FALSE;
    if ((!attributes.in_job() && !::AssignProcessToJobObject(job.get(), process.get())) ||
        !::IsProcessInJob(process.get(), job.get(), &in_job) || !in_job) {
        const std::string why = LastErrorText();
        ::TerminateProcess(process.get(), 1);
        ::WaitForSingleObject(process.get(), kEndWaitMs);
        CannotStart("it could not be put in its job" + (why.empty() ? "" : ": " + why));
    }
    return std::make_unique<Win32Host>(process.release(), ours.release(), event.release(),
                                       job.release());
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
    if (argc < 4) {
        return 1;
    }
    const auto handle = [](const char* text) {
        return reinterpret_cast<HANDLE>(
            static_cast<std::uintptr_t>(std::strtoull(text, nullptr, 10)));
    };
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
    HANDLE watch = ::CreateThread(nullptr, 0, decoder_host::EndWithParent, parent, 0, nullptr);
    if (watch == nullptr) {
        return 1;
    }
    ::CloseHandle(watch);
    decoder_host::HandleChannel channel(pipe);
    return decoder_host::ServeCalls(channel);
}

}  // namespace bx
