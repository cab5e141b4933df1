/* The floor for the profile routines: the least that reading one key or writing one key of a
 * profile file costs. `get` reads the file with one read of its size and scans its lines for
 * [Driver] and Code; `put` does the same and then writes the part before the key's line, the new
 * line and the part after it into a temporary file beside it, fsyncs that and renames it over the
 * file. No parsing beyond finding the line, no checks a real routine would make.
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
#include <sys/stat.h>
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
    int in_section = 0;
    size_t at = 0;
    while (at < size) {
        const char* end = memchr(data + at, '\n', size - at);
        const size_t next = end != NULL ? (size_t)(end - data) + 1 : size;
        const char* line = data + at;
        if (line[0] == '[') {
            in_section = next - at > section_length + 1 && line[section_length + 1] == ']' &&
                         strncasecmp(line + 1, section, section_length) == 0;
        } else if (in_section && next - at > key_length && line[key_length] == '=' &&
                   strncasecmp(line, key, key_length) == 0) {
            *line_begin = at;
            *line_next = next;
            return 1;
        }
        at = next;
    }
    return 0;
}

static int WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n <= 0) {
            return 0;
        }
        data += n;
        size -= (size_t)n;
    }
    return 1;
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
    ok = fd >= 0 && WriteAll(fd, data, begin) && WriteAll(fd, line, strlen(line)) &&
         WriteAll(fd, data + next, size - next) && fsync(fd) == 0;
    if (fd >= 0) {
        ok = close(fd) == 0 && ok;
        ok = ok && rename(temp, path) == 0;
        if (!ok) {
            unlink(temp);
        }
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
