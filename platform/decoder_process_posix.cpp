// The decoder's host on Linux: the program started again with posix_spawn, talking over a socket
// pair (the host's descriptor 3), watched with poll and waitpid; its storage in mappings followed
// by a page that may not be touched. Needs POSIX, glibc (posix_spawn_file_actions_addclosefrom_np,
// sigabbrev_np) and Linux's prctl.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

#include "platform/decoder.h"
#include "platform/eintr_posix.h"
#include "platform/decoder_host.h"

namespace bx {
namespace decoder_host {
namespace {

// The host's end of the channel.
constexpr int kChannelFd = 3;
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
    if (WIFEXITED(status)) {
        return "ended its process (exit status " + std::to_string(WEXITSTATUS(status)) +
               ") without an answer";
    }
    return "ended its process without an answer";
}

// `fd` moved to a descriptor from `lowest` up, closed on exec; -1 when it cannot be.
int MovedUp(int fd, int lowest) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
    ::close(fd);
    return moved;
}

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

class PosixHost final : public HostProcess {
  public:
    PosixHost(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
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
            const ssize_t n = ::recv(fd_, bytes, size, MSG_DONTWAIT);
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
            const ssize_t n = ::send(fd_, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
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
            const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
            if (ended == pid_) {
                pid_ = -1;
                return HowEnded(status);
            }
            if (ended < 0 && errno != EINTR) {
                pid_ = -1;
                return "ended its process without an answer";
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
            ::kill(pid_, SIGKILL);
            posix::RetryOnEintr([&] { return ::waitpid(pid_, nullptr, 0); });
            pid_ = -1;
        }
    }

    void Close() noexcept override {
        CloseChannel();
        const auto until = Clock::now() + kEndWait;
        while (pid_ > 0 && Clock::now() < until) {
            const pid_t ended = ::waitpid(pid_, nullptr, WNOHANG);
            if (ended == pid_ || (ended < 0 && errno != EINTR)) {
                pid_ = -1;
                return;
            }
            ::usleep(1000);
        }
        Kill();
    }

  private:
    // Waits until the channel is ready for `events`, or has ended, before the deadline.
    bool Ready(short events) {
        for (;;) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            if (left <= 0) {
                timed_out_ = true;
                return false;
            }
            pollfd ready{fd_, events, 0};
            const int n = ::poll(&ready, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
            if (n > 0) {
                return true;  // ready, or ended: the call that follows tells
            }
            if (n < 0 && errno != EINTR) {
                return false;
            }
        }
    }

    void CloseChannel() noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    pid_t pid_;
    int fd_;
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

std::string ProgramPath() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string("bxupdate") : exe.string();
}

[[noreturn]] void CannotStart(int error) {
    throw std::runtime_error("the decoder's process could not be started: " +
                             std::string(std::strerror(error)));
}

}  // namespace

std::unique_ptr<HostProcess> StartHost(const std::string& host) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        CannotStart(errno);
    }
    // Both ends above the descriptors that the host's are moved to.
    const int ours = MovedUp(pair[0], 10);
    const int theirs = MovedUp(pair[1], 10);
    if (ours < 0 || theirs < 0) {
        const int error = errno;
        for (const int fd : {ours, theirs}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
        CannotStart(error);
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    // Nothing the decoder prints reaches standard output, where a script reads the outcome.
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (!IsOpen(2)) {
        ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    ::posix_spawn_file_actions_adddup2(&actions, theirs, kChannelFd);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, kChannelFd + 1);
    // Every signal at its default and none blocked, whatever this process has set.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // The running program by its /proc name, which stays this program even if its file is
    // replaced meanwhile.
    const std::string program = host.empty() ? "/proc/self/exe" : host;
    std::string name = host.empty() ? ProgramPath() : host;
    std::string host_switch = kDecoderHostSwitch;
    std::string parent = std::to_string(::getpid());
    char* argv[] = {name.data(), host_switch.data(), parent.data(), nullptr};
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    ::close(theirs);
    if (error != 0) {
        ::close(ours);
        CannotStart(error);
    }
    return std::make_unique<PosixHost>(pid, ours);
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

int RunDecoderHost(int argc, char** argv) {
    // A decoder's crash ends the host by its signal, which the program reports, rather than by
    // a handler of this program's (a sanitizer's runtime installs some).
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS, SIGPIPE}) {
        ::signal(signal, SIG_DFL);
    }
    // Ended with the program, also while the decoder hangs; and not at all for a program that
    // has already gone.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    struct stat channel {};
    if (argc < 3 || std::to_string(::getppid()) != argv[2] || ::fstat(3, &channel) != 0 ||
        !S_ISSOCK(channel.st_mode)) {
        return 1;
    }
    decoder_host::FdChannel fd_channel;
    return decoder_host::ServeCalls(fd_channel);
}

}  // namespace bx
