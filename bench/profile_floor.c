/* The floor for the profile routines: the least that reading one key or writing one key of a
 * profile file costs, with the same durability as the routines. `get` reads the file with one
 * read of its size into one buffer (huge pages asked for where it spans them, as the routines do,
 * which spares most of the page faults of filling a large one) and looks for [Driver] by jumping with memchr from one '[' to
 * the next (a header is a '[' at a line's start, its name compared without case), then walks
 * that section's lines for Code. `put` does the same and then writes the part before the key's
 * line, the new line and the part after it into a temporary file beside it with one writev,
 * fsyncs that, renames it over the file and fsyncs the folder, so that the new name survives a
 * crash as the routines' does. No parsing beyond finding the line, no locks, no checks a real
 * routine would make.
 *
 *   profile_floor get|put FILE CALLS BUDGET_MS
 *
 * Same arguments and output line as profile_bench. Exits 1 when the key is not found or a file
 * call fails. POSIX. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static int64_t NowNs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static unsigned long long PeakResidentKib(void) {
    FILE* status = fopen("/proc/self/status", "r");
    char line[256];
    unsigned long long kib = 0;
    if (status == NULL) {
        return 0;
    }
    while (fgets(line, sizeof line, status) != NULL) {
        if (strncmp(line, "VmHWM:", 6) == 0) {
            kib = strtoull(line + 6, NULL, 10);
            break;
        }
    }
    fclose(status);
    return kib;
}

/* Huge pages for the 2 MiB-aligned part of a buffer that spans one. */
static void AskForHugePages(char* data, size_t size) {
    const uintptr_t huge = (uintptr_t)2 << 20;
    const uintptr_t skip = (huge - (uintptr_t)data % huge) % huge;
    if (size >= skip + huge) {
        madvise(data + skip, (size - skip) / huge * huge, MADV_HUGEPAGE);
    }
}

/* The whole file in one buffer; NULL on failure. */
static char* ReadFile(const char* path, size_t* size) {
    struct stat st;
    char* data;
    size_t have = 0;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fstat(fd, &st) != 0) {
        return NULL;
    }
    data = malloc((size_t)st.st_size + 1);
    if (data != NULL) {
        AskForHugePages(data, (size_t)st.st_size);
    }
    while (data != NULL && have < (size_t)st.st_size) {
        ssize_t n = read(fd, data + have, (size_t)st.st_size - have);
        if (n <= 0) {
            free(data);
            data = NULL;
            break;
        }
        have += (size_t)n;
    }
    close(fd);
    *size = have;
    return data;
}

/* The line of key `key` in section `section`: its first byte and the first byte of the next
 * line. Returns 0 when there is none. */
static int FindKey(const char* data, size_t size, const char* section, const char* key,
                   size_t* line_begin, size_t* line_next) {
    const size_t section_length = strlen(section);
    const size_t key_length = strlen(key);
    const char* end = data + size;
    const char* header = data;
    /* The section's header: a '[' at a line's start. */
    for (;;) {
        if (header >= end) {
            return 0;
        }
        if ((header == data || header[-1] == '\n') &&
            (size_t)(end - header) > section_length + 1 && header[section_length + 1] == ']' &&
            strncasecmp(header + 1, section, section_length) == 0) {
            break;
        }
        header = memchr(header + 1, '[', (size_t)(end - header - 1));
        if (header == NULL) {
            return 0;
        }
    }
    /* Its lines, up to the next header. */
    const char* line = memchr(header, '\n', (size_t)(end - header));
    while (line != NULL && ++line < end && line[0] != '[') {
        const char* stop = memchr(line, '\n', (size_t)(end - line));
        const char* next = stop != NULL ? stop + 1 : end;
        if ((size_t)(next - line) > key_length && line[key_length] == '=' &&
            strncasecmp(line, key, key_length) == 0) {
            *line_begin = (size_t)(line - data);
            *line_next = (size_t)(next - data);
            return 1;
        }
        line = stop;
    }
    return 0;
}

/* The three pieces with one writev as long as it writes them whole, as it does on a local file. */
static int WriteAll(int fd, struct iovec* pieces, int count) {
    while (count > 0) {
        ssize_t n = writev(fd, pieces, count);
        if (n <= 0) {
            return 0;
        }
        while (count > 0 && (size_t)n >= pieces->iov_len) {
            n -= (ssize_t)pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = (char*)pieces->iov_base + n;
            pieces->iov_len -= (size_t)n;
        }
    }
    return 1;
}

/* The folder of `path` flushed, so that a rename into it is on disk. */
static int SyncFolder(const char* path) {
    char folder[4096];
    const char* slash = strrchr(path, '/');
    int fd, ok;
    if (slash == NULL || slash == path) {
        strcpy(folder, slash == NULL ? "." : "/");
    } else if ((size_t)(slash - path) < sizeof folder) {
        memcpy(folder, path, (size_t)(slash - path));
        folder[slash - path] = '\0';
    } else {
        return 0;
    }
    fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

static int Get(const char* path, char* returned, size_t room) {
    size_t size = 0, begin = 0, next = 0, length;
    char* data = ReadFile(path, &size);
    int ok = data != NULL && FindKey(data, size, "Driver", "Code", &begin, &next);
    if (ok) {
        begin += strlen("Code=");
        length = next - begin;
        while (length > 0 &&
               (data[begin + length - 1] == '\n' || data[begin + length - 1] == '\r')) {
            --length;
        }
        if (length >= room) {
            length = room - 1;
        }
        memcpy(returned, data + begin, length);
        returned[length] = '\0';
        ok = length > 0;
    }
    free(data);
    return ok;
}

static int Put(const char* path, const char* value) {
    size_t size = 0, begin = 0, next = 0;
    char temp[4096];
    char line[64];
    int fd, ok;
    char* data = ReadFile(path, &size);
    if (data == NULL || !FindKey(data, size, "Driver", "Code", &begin, &next) ||
        snprintf(temp, sizeof temp, "%s.XXXXXX", path) >= (int)sizeof temp) {
        free(data);
        return 0;
    }
    snprintf(line, sizeof line, "Code=%s\r\n", value);
    fd = mkostemp(temp, O_CLOEXEC);
    struct iovec pieces[3] = {{data, begin}, {line, strlen(line)}, {data + next, size - next}};
    ok = fd >= 0 && WriteAll(fd, pieces, 3) && fsync(fd) == 0;
    if (fd >= 0) {
        ok = close(fd) == 0 && ok;
        ok = ok && rename(temp, path) == 0;
        if (!ok) {
            unlink(temp);
        }
        ok = ok && SyncFolder(path);
    }
    free(data);
    return ok;
}

int main(int argc, char* argv[]) {
    char returned[256];
    char value[16];
    int put;
    long calls, done = 0;
    int64_t budget_ns, first = 0, total = 0;
    unsigned long long baseline;
    unsigned run;
    if (argc != 5 || (strcmp(argv[1], "get") != 0 && strcmp(argv[1], "put") != 0)) {
        fprintf(stderr, "usage: profile_floor get|put FILE CALLS BUDGET_MS\n");
        return 2;
    }
    put = strcmp(argv[1], "put") == 0;
    calls = strtol(argv[3], NULL, 10);
    budget_ns = strtoll(argv[4], NULL, 10) * 1000000;
    run = (unsigned)(time(NULL) % 10000);
    baseline = PeakResidentKib();
    while (done < calls && (done == 0 || total < budget_ns)) {
        int64_t start, elapsed;
        int ok;
        snprintf(value, sizeof value, "%04u-%04u", run, (unsigned)(done % 10000));
        start = NowNs();
        ok = put ? Put(argv[2], value) : Get(argv[2], returned, sizeof returned);
        elapsed = NowNs() - start;
        if (!ok) {
            fprintf(stderr, "profile_floor: %s failed on %s\n", argv[1], argv[2]);
            return 1;
        }
        if (done == 0) {
            first = elapsed;
        }
        total += elapsed;
        ++done;
    }
    printf("first_ns=%lld calls=%ld total_ns=%lld baseline_kib=%llu peak_kib=%llu\n",
           (long long)first, done, (long long)total, baseline, PeakResidentKib());
    return 0;
}
