// The decoder's host on Linux: its program started with posix_spawn, in a session of its own
// (so that the program can end it with all it started), with /dev/null for its standard input,
// output and error, talking over a socket pair (the host's descriptor 3); a pipe (its descriptor
// 4) carries the notes of the calls its seccomp filter refused. Watched with poll on the channel
// and on a pidfd, ended with its process group; its storage in mappings followed by a page that
// may not be touched. Needs POSIX, glibc (posix_spawn_file_actions_addclosefrom_np,
// POSIX_SPAWN_SETSID, sigabbrev_np) and Linux's prctl and pidfd_open.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "decoder/decoder.h"
#include "decoder/decoder_host.h"
#include "decoder/host_confine_posix.h"
#include "platform/eintr_posix.h"
#include "platform/fd_posix.h"

namespace bx {
namespace decoder_host {
namespace {

// The host's end of the channel, and of the pipe of the refused calls' notes.
constexpr int kChannelFd = 3;
constexpr int kNotesFd = 4;
// The host's exit status when it could not confine itself, before it loads the library.
constexpr int kNotConfined = 125;
// The most notes read from the pipe for a reason.
constexpr std::size_t kMaxNotes = 4096;
// How long a host whose channel was closed may take to end by itself.
constexpr std::chrono::milliseconds kEndWait{1000};

std::size_t PageSize() {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

std::string HowEnded(int status) {
    if (WIFSIGNALED(status)) {
        const int signal = WTERMSIG(status);
        const char* name = ::sigabbrev_np(signal);
        return "crashed (signal " + std::to_string(signal) +
               (name != nullptr ? ", SIG" + std::string(name) : std::string()) + ")";
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == kNotConfined) {
        return "ended its process: it could not shut the decoder off from files, sockets and "
               "programs (seccomp)";
    }
    if (WIFEXITED(status)) {
        return "ended its process (exit status " + std::to_string(WEXITSTATUS(status)) +
               ") without an answer";
    }
    return "ended its process without an answer";
}

// `fd` moved to a descriptor from `lowest` up, closed on exec; not ok() when it cannot be.
Fd MovedUp(int fd, int lowest) {
    const Fd was(fd);
    return Fd(::fcntl(fd, F_DUPFD_CLOEXEC, lowest));
}

// A descriptor that becomes readable when process `pid` ends; none where the kernel has none.
Fd ProcessFd(pid_t pid) { return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

class PosixHost final : public HostProcess {
  public:
    PosixHost(pid_t pid, Fd fd, Fd notes)
        : pid_(pid), fd_(std::move(fd)), notes_(std::move(notes)), process_(ProcessFd(pid)) {}
    ~PosixHost() override { Kill(); }
    PosixHost(const PosixHost&) = delete;
    PosixHost& operator=(const PosixHost&) = delete;

    void SetDeadline(Clock::time_point deadline) override {
        deadline_ = deadline;
        timed_out_ = false;
    }
    bool TimedOut() const override { return timed_out_; }

    bool Read(char* bytes, std::size_t size) override {
        while (size > 0) {
            if (!Ready(POLLIN)) {
                return false;
            }
            const ssize_t n = ::recv(fd_.get(), bytes, size, MSG_DONTWAIT);
            if (n > 0) {
                bytes += n;
                size -= static_cast<std::size_t>(n);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                return false;  // the host's end is closed: it ended, or closed it itself
            }
        }
        return true;
    }

    bool Write(const char* bytes, std::size_t size) override {
        while (size > 0) {
            if (!Ready(POLLOUT)) {
                return false;
            }
            const ssize_t n = ::send(fd_.get(), bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                bytes += n;
                size -= static_cast<std::size_t>(n);
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                return false;
            }
        }
        return true;
    }

    std::string WaitForEnd() override {
        while (pid_ > 0) {
            int status = 0;
            if (Ended(status)) {
                return HowEnded(status);
            }
            if (Clock::now() >= deadline_) {
                Kill();
                return {};
            }
            ::usleep(1000);
        }
        return "ended its process without an answer";
    }

    void Kill() noexcept override {
        CloseChannel();
        if (pid_ > 0) {
            // The host's session: the host, and whatever it started that is still there.
            ::kill(-pid_, SIGKILL);
            ::kill(pid_, SIGKILL);
            posix::RetryOnEintr([&] { return ::waitpid(pid_, nullptr, 0); });
            pid_ = -1;
        }
        notes_.Reset();
        process_.Reset();
    }

    void Close() noexcept override {
        CloseChannel();
        const auto until = Clock::now() + kEndWait;
        while (pid_ > 0 && Clock::now() < until) {
            int status = 0;
            if (Ended(status)) {
                break;
            }
            ::usleep(1000);
        }
        Kill();
    }

    std::string Refused() override {
        std::string notes;
        char bytes[256];
        while (notes_.ok() && notes.size() < kMaxNotes) {
            const ssize_t n = ::read(notes_.get(), bytes, sizeof(bytes));
            if (n <= 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            notes.append(bytes, static_cast<std::size_t>(n));
        }
        return RefusedAttempts(notes);
    }

  private:
    // True when the host has ended, with `status` as it ended; it is then reaped, after what it
    // left in its session was ended. False while it runs.
    bool Ended(int& status) {
        siginfo_t info{};
        const int seen =
            ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        if (seen == 0 && info.si_pid == 0) {
            return false;
        }
        if (seen != 0 && errno == EINTR) {
            return false;
        }
        // Not yet reaped, so that its id, the session's, is no other process's.
        ::kill(-pid_, SIGKILL);
        const pid_t reaped = posix::RetryOnEintr([&] { return ::waitpid(pid_, &status, 0); });
        if (reaped != pid_) {
            status = 0;
        }
        pid_ = -1;
        return true;
    }

    // Waits until the channel is ready for `events`, or has ended, or the host has ended, before
    // the deadline. A host that ended is seen at once, even while a process it left holds its
    // end of the channel open.
    bool Ready(short events) {
        for (;;) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            if (left <= 0) {
                timed_out_ = true;
                return false;
            }
            pollfd ready[2] = {{fd_.get(), events, 0}, {process_.get(), POLLIN, 0}};
            const nfds_t count = process_.ok() ? 2 : 1;
            const int n = ::poll(ready, count, left > INT_MAX ? INT_MAX : static_cast<int>(left));
            if (n > 0 && ready[0].revents != 0) {
                return true;  // ready, or ended: the call that follows tells
            }
            if (n > 0) {
                return false;  // the host ended; what it sent before is read above first
            }
            if (n < 0 && errno != EINTR) {
                return false;
            }
        }
    }

    void CloseChannel() noexcept { fd_.Reset(); }

    pid_t pid_;
    Fd fd_;
    Fd notes_;
    Fd process_;
    Clock::time_point deadline_ = Clock::now();
    bool timed_out_ = false;
};

// The host's end: descriptor 3, blocking.
class FdChannel final : public Channel {
  public:
    bool Read(char* bytes, std::size_t size) override {
        while (size > 0) {
            const ssize_t n = posix::RetryOnEintr([&] { return ::read(kChannelFd, bytes, size); });
            if (n <= 0) {
                return false;
            }
            bytes += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
    bool Write(const char* bytes, std::size_t size) override {
        while (size > 0) {
            const ssize_t n = posix::RetryOnEintr([&] { return ::write(kChannelFd, bytes, size); });
            if (n <= 0) {
                return false;
            }
            bytes += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
};

// The host's program's name.
constexpr const char* kHostName = "bxupdate-decoder-host";

// The host installed with the running program: in ../lib/bxupdate/ from the program's folder, as
// the packages put it, else beside the program, as the build tree has it. Only these places, by
// the program's own name in /proc, never PATH. Throws std::runtime_error when neither holds it.
std::string InstalledHost() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        throw std::runtime_error("the decoder's host " + std::string(kHostName) +
                                 " cannot be looked for: the program's own place is unknown (" +
                                 ec.message() + ")");
    }
    const std::filesystem::path installed =
        (exe.parent_path() / ".." / "lib" / "bxupdate" / kHostName).lexically_normal();
    const std::filesystem::path beside = exe.parent_path() / kHostName;
    for (const auto& place : {installed, beside}) {
        if (std::filesystem::is_regular_file(place, ec)) {
            return place.string();
        }
    }
    throw std::runtime_error("the decoder's host " + std::string(kHostName) +
                             " is missing: neither " + installed.string() + " nor " +
                             beside.string() + " is there");
}

[[noreturn]] void CannotStart(int error) {
    throw std::runtime_error("the decoder's process could not be started: " +
                             std::string(std::strerror(error)));
}

}  // namespace

std::unique_ptr<HostProcess> StartHost(const std::string& host) {
    const std::string program = host.empty() ? InstalledHost() : host;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        CannotStart(errno);
    }
    Fd pair_ours(pair[0]);
    Fd pair_theirs(pair[1]);
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        CannotStart(errno);
    }
    Fd pipe_ours(pipe[0]);
    Fd pipe_theirs(pipe[1]);
    // All ends above the descriptors that the host's are moved to.
    Fd ours = MovedUp(pair_ours.Release(), 10);
    const Fd theirs = MovedUp(pair_theirs.Release(), 10);
    Fd notes = MovedUp(pipe_ours.Release(), 10);
    const Fd their_notes = MovedUp(pipe_theirs.Release(), 10);
    if (!ours.ok() || !theirs.ok() || !notes.ok() || !their_notes.ok()) {
        CannotStart(errno);
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    // Nothing the decoder prints reaches this program's outputs, where a script reads the
    // outcome, and it reads nothing of the program's input.
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, theirs.get(), kChannelFd);
    ::posix_spawn_file_actions_adddup2(&actions, their_notes.get(), kNotesFd);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, kNotesFd + 1);
    // Every signal at its default and none blocked, whatever this process has set.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    // A session of its own: a process group that the program ends whole, and no terminal.
    ::posix_spawnattr_setflags(&attributes,
                               POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    std::string name = program;
    std::string host_switch = kDecoderHostSwitch;
    std::string parent = std::to_string(::getpid());
    char* argv[] = {name.data(), host_switch.data(), parent.data(), nullptr};
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        CannotStart(error);
    }
    return std::make_unique<PosixHost>(pid, std::move(ours), std::move(notes));
}

GuardedRegion::GuardedRegion(std::size_t size) {
    const std::size_t page = PageSize();
    size_ = (size + kGuardBytes + page - 1) / page * page;
    mapped_ = size_ + page;
    constexpr int kAnonymous = MAP_PRIVATE | MAP_ANONYMOUS;
    // cppcheck-suppress invalidFunctionArg ; an anonymous mapping takes no file: -1
    void* base = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, kAnonymous, -1, 0);
    if (base == MAP_FAILED) {
        throw std::bad_alloc();
    }
    data_ = static_cast<char*>(base);
    if (::mprotect(data_ + size_, page, PROT_NONE) != 0) {
        ::munmap(base, mapped_);
        throw std::bad_alloc();
    }
}

GuardedRegion::~GuardedRegion() { ::munmap(data_, mapped_); }

}  // namespace decoder_host

namespace {

// Ends the host once the program is gone: its end of the channel closed, or this process given
// to another parent. Runs beside the decoder, which may hang in its call or clear the parent-death
// signal (which the filter refuses as well); and refuses the calls that the filter hands over.
void WatchTheProgram(pid_t parent, int listener, int notes) {
    for (;;) {
        pollfd watched[2] = {{decoder_host::kChannelFd, POLLRDHUP, 0}, {listener, POLLIN, 0}};
        const int n = ::poll(watched, listener >= 0 ? 2 : 1, 250);
        if ((n > 0 && watched[0].revents != 0) || (n < 0 && errno != EINTR) ||
            ::getppid() != parent) {
            ::_exit(0);
        }
        if (n > 0 && watched[1].revents != 0 && !decoder_host::RefuseOne(listener, notes)) {
            // Refused calls would wait for ever: end the host, which the program reports.
            ::_exit(decoder_host::kNotConfined);
        }
    }
}

}  // namespace

int RunDecoderHost(int argc, char** argv) {
    // A decoder's crash ends the host by its signal, which the program reports, rather than by
    // a handler of this program's (a sanitizer's runtime installs some).
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS, SIGPIPE}) {
        ::signal(signal, SIG_DFL);
    }
    // Ended with the program, also while the decoder hangs; and not at all for a program that
    // has already gone.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const pid_t parent = ::getppid();
    struct stat channel {};
    struct stat notes {};
    if (argc < 3 || std::to_string(parent) != argv[2] ||
        ::fstat(decoder_host::kChannelFd, &channel) != 0 || !S_ISSOCK(channel.st_mode)) {
        return 1;
    }
    const bool noted = ::fstat(decoder_host::kNotesFd, &notes) == 0 && S_ISFIFO(notes.st_mode);
    // Whatever the decoder might still start is this process's to reap.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Before any of the library's code runs, its constructors included; the watch's thread
    // is started under the filter.
    int listener = -1;
    if (!decoder_host::Confine(listener)) {
        return decoder_host::kNotConfined;
    }
    std::thread(WatchTheProgram, parent, listener, noted ? decoder_host::kNotesFd : -1).detach();
    decoder_host::FdChannel fd_channel;
    return decoder_host::ServeCalls(fd_channel);
}

}  // namespace bx
