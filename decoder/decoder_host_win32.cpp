// The decoder's host on Windows: its program started with CreateProcessW, in a job from its
// first moment that ends it with the program and lets it start no other program, with nothing of
// the program's but the channel's handles; talking over a named pipe that the program reads and
// writes overlapped, so that every wait has a deadline; its storage in memory from VirtualAlloc
// followed by a page with no access. The host's own side is host_serve_win32.cpp. Needs
// <windows.h> (Kernel32).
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
#include "platform/handle_win32.h"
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
    Win32Host(Handle process, Handle pipe, Handle event, Handle job)
        : process_(std::move(process)),
          pipe_(std::move(pipe)),
          event_(std::move(event)),
          job_(std::move(job)) {}
    ~Win32Host() override { Kill(); }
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
        if (!process_.ok()) {
            return "ended its process without an answer";
        }
        if (::WaitForSingleObject(process_.get(), MsLeft()) != WAIT_OBJECT_0) {
            Kill();
            return {};
        }
        DWORD code = 0;
        const bool known = ::GetExitCodeProcess(process_.get(), &code) != 0;
        Kill();
        return known ? HowEnded(code) : "ended its process without an answer";
    }

    void Kill() noexcept override {
        CloseChannel();
        if (job_.ok()) {
            ::TerminateJobObject(job_.get(), 1);
        }
        if (process_.ok()) {
            ::TerminateProcess(process_.get(), 1);
            ::WaitForSingleObject(process_.get(), kEndWaitMs);
            process_.Reset();
        }
        job_.Reset();  // ends whatever the host started
    }

    void Close() noexcept override {
        CloseChannel();
        if (process_.ok() && ::WaitForSingleObject(process_.get(), kEndWaitMs) == WAIT_OBJECT_0) {
            process_.Reset();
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
        if (started_program_ || !job_.ok() ||
            !::QueryInformationJobObject(job_.get(), JobObjectBasicAccountingInformation,
                                         &accounting, sizeof(accounting), nullptr)) {
            return started_program_;
        }
        if (own_processes_ == 0) {
            own_processes_ = accounting.TotalProcesses;
        }
        if (accounting.TotalProcesses <= own_processes_) {
            return false;
        }
        started_program_ = true;
        ::TerminateJobObject(job_.get(), 1);
        return true;
    }

    DWORD MsLeft() const {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        return left <= 0 ? 0 : left >= 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(left);
    }

    // One read or write of at most `size` bytes, waited for until the deadline.
    bool Transfer(bool read, char* bytes, std::size_t size, DWORD& done) {
        if (!pipe_.ok()) {
            return false;
        }
        const DWORD chunk = size > 0x10000 ? 0x10000 : static_cast<DWORD>(size);
        OVERLAPPED overlapped{};
        overlapped.hEvent = event_.get();
        ::ResetEvent(event_.get());
        const BOOL at_once = read ? ::ReadFile(pipe_.get(), bytes, chunk, nullptr, &overlapped)
                                  : ::WriteFile(pipe_.get(), bytes, chunk, nullptr, &overlapped);
        if (!at_once && ::GetLastError() != ERROR_IO_PENDING) {
            return false;  // the pipe is broken: the host ended, or closed its end
        }
        if (!at_once) {
            // The host's end is waited for too: a host that ends before it answers is said at
            // once, even when a process it started still holds the channel open.
            const HANDLE waits[] = {event_.get(), process_.get()};
            const DWORD woken =
                ::WaitForMultipleObjects(process_.ok() ? 2 : 1, waits, FALSE, MsLeft());
            if (woken != WAIT_OBJECT_0) {
                ::CancelIo(pipe_.get());
                const bool got = ::GetOverlappedResult(pipe_.get(), &overlapped, &done, TRUE) != 0;
                if (got && done > 0) {
                    return true;  // it answered as it ended
                }
                timed_out_ = woken != WAIT_OBJECT_0 + 1;
                return false;
            }
        }
        return ::GetOverlappedResult(pipe_.get(), &overlapped, &done, FALSE) != 0;
    }

    void CloseChannel() noexcept { pipe_.Reset(); }

    Handle process_;
    Handle pipe_;
    Handle event_;
    Handle job_;
    Clock::time_point deadline_ = Clock::now();
    bool timed_out_ = false;
    bool started_program_ = false;
    DWORD own_processes_ = 0;  // in the job when the host first spoke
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

std::string Narrow(const std::wstring& wide) {
    const int n = ::WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 1, '\0');
    if (n > 0) {
        ::WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, text.data(), n, nullptr, nullptr);
    }
    text.pop_back();
    return text;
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

// BxUpdateHost.exe beside the running program, by the program's own name (never PATH). Throws
// std::runtime_error when it is not there.
std::wstring InstalledHost() {
    const std::wstring program = ProgramPath();
    const std::wstring folder = program.substr(0, program.find_last_of(L"\\/") + 1);
    const std::wstring host = folder + L"BxUpdateHost.exe";
    const DWORD attributes = ::GetFileAttributesW(host.c_str());
    if (program.empty() || attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        throw std::runtime_error(
            "the decoder's host BxUpdateHost.exe is missing from " +
            (folder.empty() ? std::string("the program's folder") : Narrow(folder)));
    }
    return host;
}

// The host's job, held by the program only (its handle is not inherited): when the program ends,
// however it ends, the system closes it and ends everything in it. One process at a time (the
// host: the decoder starts no program), no breakaway, a crash ends the process at once, and
// nothing of the user's desktop beyond the host's own windows. Throws as CannotStart.
Handle HostJob() {
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job.ok()) {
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
    return job;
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

}  // namespace

std::unique_ptr<HostProcess> StartHost(const std::string& host) {
    static LONG started = 0;
    const std::wstring program = host.empty() ? InstalledHost() : Wide(host);
    // The job first: the host is never without it.
    Handle job = HostJob();
    const std::string name =
        "\\\\.\\pipe\\BxUpdate.decoder." + std::to_string(::GetCurrentProcessId()) + "." +
        std::to_string(::GetTickCount()) + "." + std::to_string(::InterlockedIncrement(&started));
    // One instance, made here first, for this machine's processes only.
    Handle ours(::CreateNamedPipeA(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0x10000,
        0x10000, 0, nullptr));
    if (!ours.ok()) {
        CannotStart(LastErrorText());
    }
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const Handle theirs(::CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inherited,
                                      OPEN_EXISTING, 0, nullptr));
    // The program itself, for the host to watch: it ends when the program does.
    HANDLE self = nullptr;
    if (!theirs.ok() ||
        !::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(), ::GetCurrentProcess(),
                           &self, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, 0)) {
        CannotStart(LastErrorText());
    }
    const Handle parent(self);
    // Its standard handles: the null device, never the program's.
    const Handle nothing(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                                       OPEN_EXISTING, 0, nullptr));
    Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!nothing.ok() || !event.ok()) {
        CannotStart(LastErrorText());
    }
    const StartAttributes attributes({theirs.get(), parent.get(), nothing.get()}, job.get());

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
    const auto start = [&] {
        return ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE,
                                EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                &startup.StartupInfo, &started_process) != FALSE;
    };
    // Wine now and then fails a start with ERROR_INTERNAL_ERROR, having started nothing: once
    // more, then the failure is the program's.
    if (!start() && (::GetLastError() != ERROR_INTERNAL_ERROR || !start())) {
        CannotStart(LastErrorText());
    }
    const Handle thread(started_process.hThread);
    Handle process(started_process.hProcess);
    BOOL in_job = FALSE;
    if ((!attributes.in_job() && !::AssignProcessToJobObject(job.get(), process.get())) ||
        !::IsProcessInJob(process.get(), job.get(), &in_job) || !in_job) {
        const std::string why = LastErrorText();
        ::TerminateProcess(process.get(), 1);
        ::WaitForSingleObject(process.get(), kEndWaitMs);
        CannotStart("it could not be put in its job" + (why.empty() ? "" : ": " + why));
    }
    return std::make_unique<Win32Host>(std::move(process), std::move(ours), std::move(event),
                                       std::move(job));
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

}  // namespace bx
