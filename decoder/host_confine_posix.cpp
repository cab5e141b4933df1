// The decoder's host shut off from acting, with a seccomp filter made by libseccomp, and Landlock
// beneath it where the kernel offers it. The calls to refuse go to the kernel's user notification
// (SCMP_ACT_NOTIFY): the kernel holds the caller while the host's watching thread notes the call
// and answers EPERM. Needs Linux (<linux/landlock.h>) and libseccomp.
#include "decoder/host_confine_posix.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fd_posix.h"

namespace bx::decoder_host {
namespace {

// The notes: one byte for each kind of call refused.
struct Kind {
    char note;
    const char* tried;
};
constexpr Kind kKinds[] = {
    {'w', "to open a file for writing"},
    {'c', "to change a file or a folder"},
    {'s', "to open a socket"},
    {'p', "to start a program"},
    {'f', "to start a process"},
    {'k', "to signal another process"},
    {'t', "to reach into another process"},
    {'o', "to outlive the program"},
    {'a', "to change the system"},
};

// What a rule looks at besides the call.
enum class When {
    kAlways,
    kAnyBitOf,  // one of `value`'s bits set in argument `arg` (one rule a bit)
    kNoBitOf,   // none of `value`'s bits set in argument `arg`
    kNotSelf,   // argument `arg` is not this process's id
    kEqual,     // argument `arg` is `value`
};

struct Rule {
    const char* call;
    char note;
    When when = When::kAlways;
    unsigned arg = 0;
    std::uint64_t value = 0;
};

constexpr std::uint64_t kWriteFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC;

const Rule kRules[] = {
    {"open", 'w', When::kAnyBitOf, 1, kWriteFlags},
    {"openat", 'w', When::kAnyBitOf, 2, kWriteFlags},
    {"creat", 'w'},
    {"open_by_handle_at", 'w'},
    {"rename", 'c'},
    {"renameat", 'c'},
    {"renameat2", 'c'},
    {"unlink", 'c'},
    {"unlinkat", 'c'},
    {"rmdir", 'c'},
    {"mkdir", 'c'},
    {"mkdirat", 'c'},
    {"link", 'c'},
    {"linkat", 'c'},
    {"symlink", 'c'},
    {"symlinkat", 'c'},
    {"mknod", 'c'},
    {"mknodat", 'c'},
    {"chmod", 'c'},
    {"fchmod", 'c'},
    {"fchmodat", 'c'},
    {"chown", 'c'},
    {"fchown", 'c'},
    {"lchown", 'c'},
    {"fchownat", 'c'},
    {"truncate", 'c'},
    {"ftruncate", 'c'},
    {"fallocate", 'c'},
    {"utime", 'c'},
    {"utimes", 'c'},
    {"utimensat", 'c'},
    {"futimesat", 'c'},
    {"setxattr", 'c'},
    {"lsetxattr", 'c'},
    {"fsetxattr", 'c'},
    {"removexattr", 'c'},
    {"lremovexattr", 'c'},
    {"fremovexattr", 'c'},
    {"socket", 's'},
    {"socketpair", 's'},
    {"connect", 's'},
    {"bind", 's'},
    {"listen", 's'},
    {"accept", 's'},
    {"accept4", 's'},
    {"execve", 'p'},
    {"execveat", 'p'},
    {"fork", 'f'},
    {"vfork", 'f'},
    {"clone", 'f', When::kNoBitOf, 0, CLONE_THREAD},
    {"kill", 'k', When::kNotSelf, 0},
    {"tgkill", 'k', When::kNotSelf, 0},
    {"tkill", 'k'},
    {"rt_sigqueueinfo", 'k', When::kNotSelf, 0},
    {"rt_tgsigqueueinfo", 'k', When::kNotSelf, 0},
    {"pidfd_send_signal", 'k'},
    {"ptrace", 't'},
    {"process_vm_readv", 't'},
    {"process_vm_writev", 't'},
    {"pidfd_getfd", 't'},
    {"prctl", 'o', When::kEqual, 0, PR_SET_PDEATHSIG},
    {"setsid", 'o'},
    {"setpgid", 'o'},
    // Words typed into a terminal, as if by its user.
    {"ioctl", 'a', When::kEqual, 1, TIOCSTI},
    {"mount", 'a'},
    {"umount2", 'a'},
    {"pivot_root", 'a'},
    {"chroot", 'a'},
    {"swapon", 'a'},
    {"swapoff", 'a'},
    {"reboot", 'a'},
    {"kexec_load", 'a'},
    {"kexec_file_load", 'a'},
    {"init_module", 'a'},
    {"finit_module", 'a'},
    {"delete_module", 'a'},
    {"sethostname", 'a'},
    {"setdomainname", 'a'},
    {"settimeofday", 'a'},
    {"clock_settime", 'a'},
    {"clock_adjtime", 'a'},
    {"adjtimex", 'a'},
    {"acct", 'a'},
    {"quotactl", 'a'},
    {"unshare", 'a'},
    {"setns", 'a'},
    {"bpf", 'a'},
    {"perf_event_open", 'a'},
    {"userfaultfd", 'a'},
    // Their requests are not seen by the filter.
    {"io_uring_setup", 'a'},
    {"io_uring_enter", 'a'},
    {"io_uring_register", 'a'},
};

// Calls whose arguments lie in memory, where the filter cannot read them: refused as unknown to
// the kernel, so that the C library falls back to the older call the filter sees (clone, openat).
constexpr const char* kUnknown[] = {"clone3", "openat2"};

// Each refused call's number and note, fixed before the filter is installed.
constexpr std::size_t kMaxRefused = 128;
struct Refused {
    int call;
    char note;
};
Refused refused[kMaxRefused];
std::size_t refused_count = 0;
// What a refused call gets: handed to the watching thread, or (a kernel without it) EPERM.
std::uint32_t refusal = SCMP_ACT_NOTIFY;
// The listener's buffers, had before the filter: a caller may hold the allocator's lock (fork
// does) while its call waits for the answer.
seccomp_notif* held_call = nullptr;
seccomp_notif_resp* answer = nullptr;

scmp_arg_cmp Compare(unsigned arg, scmp_compare op, std::uint64_t a, std::uint64_t b = 0) {
    scmp_arg_cmp compare{};
    compare.arg = arg;
    compare.op = op;
    compare.datum_a = a;
    compare.datum_b = b;
    return compare;
}

bool Refuse(scmp_filter_ctx filter, int call, const scmp_arg_cmp* compare) {
    return ::seccomp_rule_add_array(filter, refusal, call, compare != nullptr ? 1 : 0, compare) ==
           0;
}

// Adds `rule`'s filter rules; false when libseccomp refuses one. A call this kernel's
// architecture does not have is skipped.
bool Add(scmp_filter_ctx filter, const Rule& rule) {
    const int call = ::seccomp_syscall_resolve_name(rule.call);
    if (call < 0) {
        return true;
    }
    if (refused_count == kMaxRefused) {
        return false;
    }
    refused[refused_count++] = {call, rule.note};
    const auto self = static_cast<std::uint64_t>(::getpid());
    scmp_arg_cmp compare{};
    switch (rule.when) {
        case When::kAlways:
            return Refuse(filter, call, nullptr);
        case When::kAnyBitOf:
            for (std::uint64_t bit = 1; bit != 0 && bit <= rule.value; bit <<= 1) {
                compare = Compare(rule.arg, SCMP_CMP_MASKED_EQ, bit, bit);
                if ((rule.value & bit) != 0 && !Refuse(filter, call, &compare)) {
                    return false;
                }
            }
            return true;
        case When::kNoBitOf:
            compare = Compare(rule.arg, SCMP_CMP_MASKED_EQ, rule.value, 0);
            return Refuse(filter, call, &compare);
        case When::kNotSelf:
            compare = Compare(rule.arg, SCMP_CMP_NE, self);
            return Refuse(filter, call, &compare);
        case When::kEqual:
            compare = Compare(rule.arg, SCMP_CMP_EQ, rule.value);
            return Refuse(filter, call, &compare);
    }
    return false;
}

bool Build(scmp_filter_ctx filter) {
    for (const Rule& rule : kRules) {
        if (!Add(filter, rule)) {
            return false;
        }
    }
    for (const char* name : kUnknown) {
        const int call = ::seccomp_syscall_resolve_name(name);
        if (call >= 0 &&
            ::seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(ENOSYS), call, 0, nullptr) != 0) {
            return false;
        }
    }
    return true;
}

// Landlock, a second layer where the kernel offers it: no file may be written, truncated, made,
// removed, linked elsewhere or run, whatever the filter lets through. Reading stays allowed (no
// read right is handled). Without Landlock, the filter alone holds.
void RestrictFiles() {
    constexpr std::uint64_t kTruncate = std::uint64_t{1} << 14;  // ABI 3
    const long abi =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) {
        return;
    }
    landlock_ruleset_attr handled{};
    handled.handled_access_fs =
        LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
        LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
        LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
        LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM |
        (abi >= 2 ? LANDLOCK_ACCESS_FS_REFER : 0) | (abi >= 3 ? kTruncate : 0);
    const Fd ruleset(
        static_cast<int>(::syscall(SYS_landlock_create_ruleset, &handled, sizeof(handled), 0)));
    if (!ruleset.ok()) {
        return;
    }
    ::syscall(SYS_landlock_restrict_self, ruleset.get(), 0);
}

}  // namespace

bool Confine(int& listener) {
    listener = -1;
    // Neither layer may be undone by running a program that gains rights.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return false;
    }
    RestrictFiles();
    refused_count = 0;
    // API level 5: user notification, with the kernel's support for it.
    refusal = ::seccomp_api_get() >= 5 ? SCMP_ACT_NOTIFY : SCMP_ACT_ERRNO(EPERM);
    scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr) {
        return false;
    }
    bool loaded = Build(filter);
    if (loaded && refusal == SCMP_ACT_NOTIFY && held_call == nullptr) {
        loaded = ::seccomp_notify_alloc(&held_call, &answer) == 0;
    }
    // From here on the calls above are refused, this process's own included.
    loaded = loaded && ::seccomp_load(filter) == 0;
    if (loaded && refusal == SCMP_ACT_NOTIFY) {
        listener = ::seccomp_notify_fd(filter);
        loaded = listener >= 0;
    }
    ::seccomp_release(filter);
    return loaded;
}

bool RefuseOne(int listener, int notes_fd) {
    if (held_call == nullptr) {
        return false;
    }
    std::memset(held_call, 0, sizeof(*held_call));
    const int received = ::seccomp_notify_receive(listener, held_call);
    if (received == 0) {
        char note = 'a';
        for (std::size_t i = 0; i < refused_count; ++i) {
            if (refused[i].call == held_call->data.nr) {
                note = refused[i].note;
                break;
            }
        }
        if (notes_fd >= 0) {
            [[maybe_unused]] const ssize_t written = ::write(notes_fd, &note, 1);
        }
        answer->id = held_call->id;
        answer->val = 0;
        answer->error = -EPERM;
        answer->flags = 0;
        // Fails when the caller was ended meanwhile, which is no fault of the listener's.
        ::seccomp_notify_respond(listener, answer);
    }
    // Interrupted, or a caller ended before its call was taken: the listener still works.
    return received == 0 || received == -EINTR || received == -ENOENT;
}

std::string RefusedAttempts(const std::string& notes_read) {
    std::vector<const char*> tried;
    for (const char note : notes_read) {
        for (const Kind& kind : kKinds) {
            if (kind.note == note) {
                bool known = false;
                for (const char* t : tried) {
                    known = known || t == kind.tried;
                }
                if (!known) {
                    tried.push_back(kind.tried);
                }
            }
        }
    }
    std::string said;
    for (std::size_t i = 0; i < tried.size(); ++i) {
        said += i == 0 ? "" : (i + 1 == tried.size() ? " and " : ", ");
        said += tried[i];
    }
    return said;
}

}  // namespace bx::decoder_host
