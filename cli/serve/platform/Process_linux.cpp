#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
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

namespace {

sigset_t stopSignalSet() {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopSignals, s);
    return stopSignals;
}

}  // namespace

void holdStopRequests() {
    const sigset_t stopSignals = stopSignalSet();
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
}

void runUntilAskedToStop(const std::function<void()>& run, const std::function<void()>& stop) {
    // Signals are taken by sigwait on a thread of their own; the threads started after
    // holdStopRequests() inherit the mask.
    const sigset_t stopSignals = stopSignalSet();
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

ProcessFigures processFigures() {
    ProcessFigures f;
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (stat.open(QIODevice::ReadOnly)) {
        // The fields after the command's name, which ends at the last ')': state is field 3,
        // utime 14, stime 15, vsize 23, rss 24.
        const QByteArray text = stat.read(4096);
        const QList<QByteArray> fields =
            text.mid(text.lastIndexOf(')') + 1).simplified().split(' ');
        if (fields.size() > 21) {
            const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
            f.cpuSeconds = (fields[11].toDouble() + fields[12].toDouble()) / ticks;
            f.virtualBytes = fields[20].toDouble();
            f.residentBytes = fields[21].toDouble() * static_cast<double>(getpagesize());
        }
    }
    const QDir fds(QStringLiteral("/proc/self/fd"));
    // Less the listing's own descriptor.
    if (fds.exists()) f.openFds = fds.entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size() - 1;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        f.maxFds = static_cast<double>(limit.rlim_cur);
    return f;
}

}  // namespace velmora::cli::serve
