// Loaded with LD_PRELOAD into a program that writes a file: counts the calls that change a
// file's contents, size or name, and makes the k-th of them fail or kills the program there.
//
//   BX_FAULT_AT=K        the call to act on (1 for the first); none when unset or 0
//   BX_FAULT_ACTION=A    ENOSPC or EIO: that call fails with that error and does nothing (the
//                        calls before and after it work); KILL: SIGKILL before that call
//   BX_FAULT_LOG=FILE    one line appended per counted call: "K NAME RESULT [TARGET]", RESULT
//                        being the call's return value (-1 ERRNO when it failed), FAULT for the
//                        call made to fail, KILL for the one killed at; TARGET is a rename's new
//                        name
//   BX_FAULT_PATH=DIR    only calls on files whose name starts with DIR are counted (Wine's
//                        processes also write to their server and their own files)
//
// And a file system that lacks a feature, for every call:
//   BX_FAULT_FLOCK=E     ENOLCK or EOPNOTSUPP: flock fails with that error (not counted), as on
//                        a network file system without locks
//   BX_FAULT_NO_KEEP_SIZE=1
//                        fallocate with FALLOC_FL_KEEP_SIZE fails with EOPNOTSUPP, and
//                        posix_fallocate grows the file with zero bytes, as on ext2
//
// Counted: write, pwrite, writev, pwritev, fsync, fdatasync, fallocate, posix_fallocate,
// ftruncate, copy_file_range, sendfile (and their 64-bit names) on descriptors above 2, and every
// rename, renameat, renameat2. Calls made inside the C library (stdio's writes) are not seen.
// Built for 64-bit programs and, for Wine's 32-bit ones, with -m32.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

static long fault_at;
static int fault_errno;  // 0: kill
static int flock_errno;  // 0: flock works
static int no_keep_size;
static int log_fd = -1;
static long calls;
static const char* fault_path;  // NULL: every file

__attribute__((constructor)) static void Arm(void) {
    const char* at = getenv("BX_FAULT_AT");
    const char* action = getenv("BX_FAULT_ACTION");
    const char* log = getenv("BX_FAULT_LOG");
    fault_at = at != NULL ? strtol(at, NULL, 10) : 0;
    fault_path = getenv("BX_FAULT_PATH");
    if (fault_path != NULL && fault_path[0] == '\0') {
        fault_path = NULL;
    }
    if (action != NULL && strcmp(action, "ENOSPC") == 0) {
        fault_errno = ENOSPC;
    } else if (action != NULL && strcmp(action, "EIO") == 0) {
        fault_errno = EIO;
    } else if (action != NULL && strcmp(action, "KILL") == 0) {
        fault_errno = 0;
    } else if (fault_at != 0) {
        fault_at = 0;  // an unknown action acts on nothing
    }
    const char* flock_error = getenv("BX_FAULT_FLOCK");
    if (flock_error != NULL && strcmp(flock_error, "ENOLCK") == 0) {
        flock_errno = ENOLCK;
    } else if (flock_error != NULL && strcmp(flock_error, "EOPNOTSUPP") == 0) {
        flock_errno = EOPNOTSUPP;
    }
    const char* keep_size = getenv("BX_FAULT_NO_KEEP_SIZE");
    no_keep_size = keep_size != NULL && strcmp(keep_size, "1") == 0;
    if (log != NULL) {
        const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            log_fd = fcntl(fd, F_DUPFD_CLOEXEC, 500);
            close(fd);
        }
    }
}

static void Log(long k, const char* name, const char* result, const char* target) {
    if (log_fd < 0) {
        return;
    }
    char line[4200];
    const int n = snprintf(line, sizeof line, "%ld %s %s%s%s\n", k, name, result,
                           target != NULL ? " " : "", target != NULL ? target : "");
    if (n > 0) {
        // Straight to the kernel: our own write() would count itself.
        (void)!syscall(SYS_write, log_fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line);
    }
}

// Before a counted call: its number, or -1 after failing it (errno set). Does not return at the
// call to kill at.
static long Enter(const char* name, const char* target) {
    const long k = ++calls;
    if (k != fault_at) {
        return k;
    }
    if (fault_errno == 0) {
        Log(k, name, "KILL", target);
        raise(SIGKILL);
    }
    Log(k, name, "FAULT", target);
    errno = fault_errno;
    return -1;
}

// After a counted call that returns -1 and sets errno on failure.
static long Leave(long k, const char* name, long result, const char* target) {
    const int saved = errno;
    char text[32];
    if (result < 0) {
        snprintf(text, sizeof text, "-1 %s", strerrorname_np(saved));
    } else {
        snprintf(text, sizeof text, "%ld", result);
    }
    Log(k, name, text, target);
    errno = saved;
    return result;
}

// Whether calls on `fd` count: above the standard streams, not the log, and on a file under
// BX_FAULT_PATH when that is set.
static int Counted(int fd) {
    if (fd <= 2 || fd == log_fd) {
        return 0;
    }
    if (fault_path == NULL) {
        return 1;
    }
    char link[64];
    char name[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, name, sizeof name - 1);
    if (n <= 0) {
        return 0;
    }
    name[n] = '\0';
    return strncmp(name, fault_path, strlen(fault_path)) == 0;
}

static int CountedName(const char* name) {
    return fault_path == NULL || strncmp(name, fault_path, strlen(fault_path)) == 0;
}

// The next definition of `name` (the C library's) into *real, looked up once.
static void Next(const char* name, void* real, size_t size) {
    void* found = dlsym(RTLD_NEXT, name);
    memcpy(real, &found, size);
}

// A call on a descriptor: counted above 2 only (standard streams are not the file).
#define ON_FD(type, name, fd, call)                                    \
    do {                                                               \
        static type real;                                              \
        if (real == NULL) {                                            \
            Next(name, &real, sizeof real);                            \
        }                                                              \
        if (!Counted(fd)) {                                            \
            return real call;                                          \
        }                                                              \
        const long k = Enter(name, NULL);                              \
        if (k < 0) {                                                   \
            return -1;                                                 \
        }                                                              \
        return (__typeof__(real call))Leave(k, name, real call, NULL); \
    } while (0)

// The 64-bit names take 64-bit offsets also where off_t is 32 bits wide (-m32).
typedef ssize_t (*WriteFn)(int, const void*, size_t);
typedef ssize_t (*PwriteFn)(int, const void*, size_t, off_t);
typedef ssize_t (*Pwrite64Fn)(int, const void*, size_t, off64_t);
typedef ssize_t (*WritevFn)(int, const struct iovec*, int);
typedef ssize_t (*PwritevFn)(int, const struct iovec*, int, off_t);
typedef ssize_t (*Pwritev64Fn)(int, const struct iovec*, int, off64_t);
typedef ssize_t (*Pwritev2Fn)(int, const struct iovec*, int, off_t, int);
typedef int (*SyncFn)(int);
typedef int (*FallocateFn)(int, int, off_t, off_t);
typedef int (*Fallocate64Fn)(int, int, off64_t, off64_t);
typedef int (*PosixFallocateFn)(int, off_t, off_t);
typedef int (*PosixFallocate64Fn)(int, off64_t, off64_t);
typedef int (*TruncateFn)(int, off_t);
typedef int (*Truncate64Fn)(int, off64_t);
typedef ssize_t (*CopyRangeFn)(int, off64_t*, int, off64_t*, size_t, unsigned int);
typedef ssize_t (*SendfileFn)(int, int, off_t*, size_t);
typedef ssize_t (*Sendfile64Fn)(int, int, off64_t*, size_t);
typedef int (*RenameFn)(const char*, const char*);
typedef int (*RenameatFn)(int, const char*, int, const char*);
typedef int (*Renameat2Fn)(int, const char*, int, const char*, unsigned int);

ssize_t write(int fd, const void* data, size_t n) { ON_FD(WriteFn, "write", fd, (fd, data, n)); }
ssize_t pwrite(int fd, const void* data, size_t n, off_t at) {
    ON_FD(PwriteFn, "pwrite", fd, (fd, data, n, at));
}
ssize_t pwrite64(int fd, const void* data, size_t n, off64_t at) {
    ON_FD(Pwrite64Fn, "pwrite64", fd, (fd, data, n, at));
}
ssize_t writev(int fd, const struct iovec* v, int count) {
    ON_FD(WritevFn, "writev", fd, (fd, v, count));
}
ssize_t pwritev(int fd, const struct iovec* v, int count, off_t at) {
    ON_FD(PwritevFn, "pwritev", fd, (fd, v, count, at));
}
ssize_t pwritev64(int fd, const struct iovec* v, int count, off64_t at) {
    ON_FD(Pwritev64Fn, "pwritev64", fd, (fd, v, count, at));
}
ssize_t pwritev2(int fd, const struct iovec* v, int count, off_t at, int flags) {
    ON_FD(Pwritev2Fn, "pwritev2", fd, (fd, v, count, at, flags));
}
int fsync(int fd) { ON_FD(SyncFn, "fsync", fd, (fd)); }
int fdatasync(int fd) { ON_FD(SyncFn, "fdatasync", fd, (fd)); }
// fallocate where BX_FAULT_NO_KEEP_SIZE asks: FALLOC_FL_KEEP_SIZE not supported.
#define FALLOCATE(type, name, fd, mode, call)                    \
    do {                                                         \
        static type real;                                        \
        if (real == NULL) {                                      \
            Next(name, &real, sizeof real);                      \
        }                                                        \
        if (!Counted(fd)) {                                      \
            return real call;                                    \
        }                                                        \
        const long k = Enter(name, NULL);                        \
        if (k < 0) {                                             \
            return -1;                                           \
        }                                                        \
        if (no_keep_size && ((mode)&FALLOC_FL_KEEP_SIZE) != 0) { \
            errno = EOPNOTSUPP;                                  \
            return (int)Leave(k, name, -1, NULL);                \
        }                                                        \
        return (int)Leave(k, name, real call, NULL);             \
    } while (0)

int fallocate(int fd, int mode, off_t at, off_t n) {
    FALLOCATE(FallocateFn, "fallocate", fd, mode, (fd, mode, at, n));
}
int fallocate64(int fd, int mode, off64_t at, off64_t n) {
    FALLOCATE(Fallocate64Fn, "fallocate64", fd, mode, (fd, mode, at, n));
}
int ftruncate(int fd, off_t size) { ON_FD(TruncateFn, "ftruncate", fd, (fd, size)); }
int ftruncate64(int fd, off64_t size) { ON_FD(Truncate64Fn, "ftruncate64", fd, (fd, size)); }
ssize_t copy_file_range(int in, off64_t* in_at, int out, off64_t* out_at, size_t n,
                        unsigned int flags) {
    ON_FD(CopyRangeFn, "copy_file_range", out, (in, in_at, out, out_at, n, flags));
}
ssize_t sendfile(int out, int in, off_t* at, size_t n) {
    ON_FD(SendfileFn, "sendfile", out, (out, in, at, n));
}
ssize_t sendfile64(int out, int in, off64_t* at, size_t n) {
    ON_FD(Sendfile64Fn, "sendfile64", out, (out, in, at, n));
}

// The C library's posix_fallocate where the file system cannot reserve (BX_FAULT_NO_KEEP_SIZE):
// the file grown to its new length, its new bytes zeros. Returns 0 or the error.
static int GrowWithZeros(int fd, off64_t at, off64_t n) {
    static Truncate64Fn truncate_real;
    if (truncate_real == NULL) {
        Next("ftruncate64", &truncate_real, sizeof truncate_real);
    }
    struct stat64 st;
    if (fstat64(fd, &st) != 0) {
        return errno;
    }
    return st.st_size < at + n && truncate_real(fd, at + n) != 0 ? errno : 0;
}

// posix_fallocate returns its error instead of setting errno.
#define POSIX_FALLOCATE(type, name, fd, at, n, call)                           \
    do {                                                                       \
        static type real;                                                      \
        if (real == NULL) {                                                    \
            Next(name, &real, sizeof real);                                    \
        }                                                                      \
        if (!Counted(fd)) {                                                    \
            return real call;                                                  \
        }                                                                      \
        const long k = Enter(name, NULL);                                      \
        if (k < 0) {                                                           \
            return fault_errno;                                                \
        }                                                                      \
        const int error = no_keep_size ? GrowWithZeros(fd, at, n) : real call; \
        char text[32];                                                         \
        snprintf(text, sizeof text, "%d", error);                              \
        Log(k, name, text, NULL);                                              \
        return error;                                                          \
    } while (0)

int posix_fallocate(int fd, off_t at, off_t n) {
    POSIX_FALLOCATE(PosixFallocateFn, "posix_fallocate", fd, at, n, (fd, at, n));
}
int posix_fallocate64(int fd, off64_t at, off64_t n) {
    POSIX_FALLOCATE(PosixFallocate64Fn, "posix_fallocate64", fd, at, n, (fd, at, n));
}

// flock where BX_FAULT_FLOCK asks: a file system without it.
int flock(int fd, int operation) {
    typedef int (*FlockFn)(int, int);
    static FlockFn real;
    if (real == NULL) {
        Next("flock", &real, sizeof real);
    }
    if (flock_errno != 0 && fd > 2) {
        errno = flock_errno;
        return -1;
    }
    return real(fd, operation);
}

#define RENAME(type, name, target, call)               \
    do {                                               \
        static type real;                              \
        if (real == NULL) {                            \
            Next(name, &real, sizeof real);            \
        }                                              \
        if (!CountedName(target)) {                    \
            return real call;                          \
        }                                              \
        const long k = Enter(name, target);            \
        if (k < 0) {                                   \
            return -1;                                 \
        }                                              \
        return (int)Leave(k, name, real call, target); \
    } while (0)

int rename(const char* from, const char* to) { RENAME(RenameFn, "rename", to, (from, to)); }

// The whole name of `name` relative to the folder `dir` (the writers rename within a folder they
// hold open): the folder's path from /proc/self/fd and the name, in `whole`.
static const char* WholeName(int dir, const char* name, char* whole, size_t size) {
    if (name[0] == '/' || dir == AT_FDCWD) {
        return name;
    }
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    const ssize_t n = readlink(link, whole, size - 1);
    if (n <= 0 || (size_t)n + 1 + strlen(name) >= size) {
        return name;
    }
    whole[n] = '\0';
    strcat(whole, "/");
    strcat(whole, name);
    return whole;
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    char whole[4096];
    const char* target = WholeName(to_dir, to, whole, sizeof whole);
    RENAME(RenameatFn, "renameat", target, (from_dir, from, to_dir, to));
}
int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
    char whole[4096];
    const char* target = WholeName(to_dir, to, whole, sizeof whole);
    RENAME(Renameat2Fn, "renameat2", target, (from_dir, from, to_dir, to, flags));
}
