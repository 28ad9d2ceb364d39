/* mapwait: starts a program, waits for its first top-level window to be mapped, lets it run
 * a settle time, asks it to close (WM_DELETE_WINDOW, as a window manager's close box does)
 * and reaps it. The map is seen as the X server's MapNotify event on the root window, so
 * nothing is polled and the time is exact to the event's arrival.
 *   mapwait [-s SETTLE_MS] [-t TIMEOUT_MS] PROGRAM [ARGS...]
 * Prints one line: start_realtime_ns=N map_ms=F maxrss_kb=N exit=N
 * (maxrss from wait4's rusage: the figure that /usr/bin/time -f %M prints). */
#define _GNU_SOURCE
#include <errno.h>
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
#include <xcb/xcb.h>

/* Works on the monotonic clock, so a change of the system time during a run doesn't bend the
   figure. The nanosecond difference may be negative and still comes out right: from 1.9 s to 3.1 s
   gives 2000 - 800 = 1200 ms. */
static double ms_since(const struct timespec* from) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - from->tv_sec) * 1e3 + (now.tv_nsec - from->tv_nsec) / 1e6;
}

/* The 0 asks the server to create the atom if nobody has yet. A failed request gives no reply,
   which turns into XCB_ATOM_NONE; free takes the null as well. */
static xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, (uint16_t)strlen(name), name), NULL);
    xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
    free(r);
    return a;
}

int main(int argc, char** argv) {
    int settle_ms = 1000, timeout_ms = 30000, opt;
    /* The leading "+" stops getopt at the first word that is no option, so the started program's
       own options stay with it in argv + optind. */
    while ((opt = getopt(argc, argv, "+s:t:")) != -1) {
        if (opt == 's')
            settle_ms = atoi(optarg);
        else if (opt == 't')
            timeout_ms = atoi(optarg);
        else
            return 2;
    }
    if (optind >= argc) {
        fprintf(stderr, "usage: mapwait [-s SETTLE_MS] [-t TIMEOUT_MS] PROGRAM [ARGS...]\n");
        return 2;
    }
    xcb_connection_t* c = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(c)) {
        fprintf(stderr, "mapwait: cannot open the X display\n");
        return 2;
    }
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    /* The server reports the mapping of root's direct children to a client that selects this mask
       on root. The checked request waits for the server's answer, so the selection has been
       handled before the program is started. */
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_void_cookie_t ck = xcb_change_window_attributes_checked(c, root, XCB_CW_EVENT_MASK, &mask);
    free(xcb_request_check(c, ck));
    xcb_atom_t protocols = atom(c, "WM_PROTOCOLS"), del = atom(c, "WM_DELETE_WINDOW");

    struct timespec start, start_real;
    /* The real-time stamp is only printed; durations are measured from the monotonic one. Both are
       taken just before fork, so map_ms includes process creation and exec. */
    clock_gettime(CLOCK_REALTIME, &start_real);
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t child = fork();
    if (child == 0) {
        /* The child must not hold the parent's X connection. If exec fails, _exit leaves without
           flushing the stdio buffers copied from the parent. */
        close(xcb_get_file_descriptor(c));
        execvp(argv[optind], argv + optind);
        _exit(127);
    }

    double map_ms = -1;
    xcb_window_t window = XCB_WINDOW_NONE;
    struct pollfd pfd = {xcb_get_file_descriptor(c), POLLIN, 0};
    while (window == XCB_WINDOW_NONE && ms_since(&start) < timeout_ms) {
        xcb_generic_event_t* e;
        /* The queue is drained before poll: xcb may already have read events off the socket, and
           poll would not wake for those. */
        while ((e = xcb_poll_for_event(c)) != NULL) {
            /* The mask drops the top bit, which marks events sent by another client.
               Override-redirect windows, such as menus and tooltips, bypass the window manager and
               don't count. */
            if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY && window == XCB_WINDOW_NONE) {
                xcb_map_notify_event_t* m = (xcb_map_notify_event_t*)e;
                if (!m->override_redirect) {
                    map_ms = ms_since(&start);
                    window = m->window;
                }
            }
            free(e);
        }
        /* Leaves before waitpid, so that once a window is seen the child is reaped only by wait4
           below, which also collects its resource usage. */
        if (window != XCB_WINDOW_NONE || xcb_connection_has_error(c)) break;
        if (waitpid(child, NULL, WNOHANG) == child) {
            fprintf(stderr, "mapwait: %s ended before mapping a window\n", argv[optind]);
            return 1;
        }
        /* An event ends the wait at once; the 50 ms limit is there so that the timeout and an
           early end of the child are noticed too. */
        poll(&pfd, 1, 50);
    }

    if (window != XCB_WINDOW_NONE) {
        usleep((useconds_t)settle_ms * 1000);
        xcb_client_message_event_t close_request;
        memset(&close_request, 0, sizeof close_request);
        close_request.response_type = XCB_CLIENT_MESSAGE;
        close_request.format = 32;
        close_request.window = window;
        close_request.type = protocols;
        close_request.data.data32[0] = del;
        close_request.data.data32[1] = XCB_CURRENT_TIME;
        /* With an empty event mask the server delivers the message to the client that created the
           window. The flush is needed because xcb buffers requests and the loop below never
           touches the connection. */
        xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, (const char*)&close_request);
        xcb_flush(c);
    }

    int status = 0;
    struct rusage usage;
    memset(&usage, 0, sizeof usage);
    /* Ten seconds to end, counted from here. A program that showed no window in time was not asked
       to close, so unless it ends by itself it is killed at this deadline. */
    const double reap_deadline = ms_since(&start) + 10000;
    for (;;) {
        pid_t r = wait4(child, &status, WNOHANG, &usage);
        if (r == child) break;
        if (r < 0 && errno != EINTR) break;
        if (ms_since(&start) > reap_deadline) {
            kill(child, SIGKILL);
            wait4(child, &status, 0, &usage);
            fprintf(stderr, "mapwait: %s did not close; killed\n", argv[optind]);
            break;
        }
        usleep(5000);
    }
    xcb_disconnect(c);
    /* A death by signal is shown the shell's way: SIGKILL, 9, becomes 137. */
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    printf("start_realtime_ns=%lld map_ms=%.2f maxrss_kb=%ld exit=%d\n",
           (long long)start_real.tv_sec * 1000000000LL + start_real.tv_nsec, map_ms,
           usage.ru_maxrss, code);
    return window == XCB_WINDOW_NONE ? 1 : 0;
}
