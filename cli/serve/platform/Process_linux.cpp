#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <thread>

#include "serve/platform/Process.h"

namespace velmora::cli::serve {

void raiseSocketLimit(std::size_t needed) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= needed) return;
    limit.rlim_cur =
        limit.rlim_max == RLIM_INFINITY ? needed : std::min<rlim_t>(needed, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

void runUntilAskedToStop(const std::function<void()>& run, const std::function<void()>& stop) {
    // Signals are taken by sigwait on a thread of their own; the probes' threads, started
    // later, inherit the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopSignals, s);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    std::thread stopper([&stop, stopSignals] {
        int received = 0;
        sigwait(&stopSignals, &received);
        stop();
    });
    // The signal thread waits for one still when the server stopped otherwise.
    const auto endStopper = [&stopper] {
        pthread_kill(stopper.native_handle(), SIGHUP);
        stopper.join();
    };
    try {
        run();
    } catch (...) {
        endStopper();
        throw;
    }
    endStopper();
}

}  // namespace velmora::cli::serve
