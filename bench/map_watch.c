/* Starts a program and reports how long it took until a top-level window of a given name was
 * mapped on the X display, then how much memory the program had used at its peak.
 *
 *   map_watch NAME SETTLE_MS TIMEOUT_MS PROGRAM [ARGS...]
 *
 * The clock starts right before the program is started and stops when the X server reports the
 * map of a child of the root window whose WM_NAME or _NET_WM_NAME is NAME (or when such a mapped
 * window takes that name). SETTLE_MS later the program is sent SIGTERM, and its peak resident
 * set (and that of the children it waited for) is read from wait4. Meant for a display without a
 * window manager, where top-level windows stay children of the root. Prints one line:
 *   mapped_ns=N peak_kib=N
 * Exits 1 when the program ends or TIMEOUT_MS passes first, 2 on bad arguments. */
#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int64_t NowNs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static Atom net_wm_name, utf8_string;

/* Swallows the errors of windows that are gone by the time we ask about them. */
static int IgnoreError(Display* display, XErrorEvent* error) {
    (void)display;
    (void)error;
    return 0;
}

static int PropertyIs(Display* display, Window window, Atom property, Atom type, const char* name) {
    Atom actual;
    int format;
    unsigned long count, after;
    unsigned char* data = NULL;
    int same = 0;
    if (XGetWindowProperty(display, window, property, 0, 1024, False, type, &actual, &format,
                           &count, &after, &data) == Success &&
        data != NULL) {
        same = format == 8 && count == strlen(name) && memcmp(data, name, count) == 0;
    }
    if (data != NULL) {
        XFree(data);
    }
    return same;
}

static int NameIs(Display* display, Window window, const char* name) {
    return PropertyIs(display, window, XA_WM_NAME, AnyPropertyType, name) ||
           PropertyIs(display, window, net_wm_name, utf8_string, name);
}

static void Finish(pid_t pid, int settle_ms, int64_t mapped_ns) {
    struct rusage usage;
    int status;
    if (settle_ms > 0) {
        usleep((useconds_t)settle_ms * 1000);
    }
    kill(pid, SIGTERM);
    memset(&usage, 0, sizeof usage);
    wait4(pid, &status, 0, &usage);
    if (mapped_ns >= 0) {
        printf("mapped_ns=%lld peak_kib=%ld\n", (long long)mapped_ns, usage.ru_maxrss);
    }
}

int main(int argc, char* argv[]) {
    Display* display;
    Window root;
    const char* name;
    int settle_ms, timeout_ms;
    int64_t start;
    pid_t pid;
    if (argc < 5) {
        fprintf(stderr, "usage: map_watch NAME SETTLE_MS TIMEOUT_MS PROGRAM [ARGS...]\n");
        return 2;
    }
    name = argv[1];
    settle_ms = atoi(argv[2]);
    timeout_ms = atoi(argv[3]);
    display = XOpenDisplay(NULL);
    if (display == NULL) {
        fprintf(stderr, "map_watch: cannot open the display\n");
        return 2;
    }
    XSetErrorHandler(IgnoreError);
    net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
    utf8_string = XInternAtom(display, "UTF8_STRING", False);
    root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);

    start = NowNs();
    pid = fork();
    if (pid < 0) {
        perror("map_watch: fork");
        return 2;
    }
    if (pid == 0) {
        close(ConnectionNumber(display));
        execvp(argv[4], argv + 4);
        perror("map_watch: exec");
        _exit(127);
    }

    for (;;) {
        struct pollfd connection = {ConnectionNumber(display), POLLIN, 0};
        int status;
        while (XPending(display) > 0) {
            XEvent event;
            Window window = 0;
            XNextEvent(display, &event);
            if (event.type == MapNotify && event.xmap.event == root) {
                window = event.xmap.window;
                /* A window mapped before it has its name: watch its properties. */
                XSelectInput(display, window, PropertyChangeMask);
            } else if (event.type == PropertyNotify && event.xproperty.state == PropertyNewValue &&
                       (event.xproperty.atom == XA_WM_NAME ||
                        event.xproperty.atom == net_wm_name)) {
                XWindowAttributes attributes;
                if (XGetWindowAttributes(display, event.xproperty.window, &attributes) &&
                    attributes.map_state == IsViewable) {
                    window = event.xproperty.window;
                }
            }
            if (window != 0 && NameIs(display, window, name)) {
                Finish(pid, settle_ms, NowNs() - start);
                return 0;
            }
        }
        if (waitpid(pid, &status, WNOHANG) == pid) {
            fprintf(stderr, "map_watch: %s ended before \"%s\" was mapped\n", argv[4], name);
            return 1;
        }
        if (NowNs() - start > (int64_t)timeout_ms * 1000000) {
            fprintf(stderr, "map_watch: no window \"%s\" within %d ms\n", name, timeout_ms);
            Finish(pid, 0, -1);
            return 1;
        }
        poll(&connection, 1, 20);
    }
}
