#pragma once

#include <cstddef>
#include <functional>

// What velmora-cli serve needs of its process, per system.
namespace velmora::cli::serve {

// Room for the server's connections and the probes' sockets, where the system bounds
// descriptors per process (within the hard limit).
void raiseSocketLimit(std::size_t needed);

// Before any thread starts: a request to stop that comes early waits for
// runUntilAskedToStop instead of ending the process at once (a thread started earlier would
// take SIGTERM with its default action).
void holdStopRequests();

// Calls `run` on this thread, and `stop` from another once the user or the system asks the
// program to end: SIGINT, SIGTERM or SIGHUP on Linux; Ctrl+C, Ctrl+Break, the console's
// closing, log-off or shut-down on Windows. What `run` throws passes on.
void runUntilAskedToStop(const std::function<void()>& run, const std::function<void()>& stop);

#ifdef _WIN32
// For the Windows service (serve/platform/Service_win.cpp): `serving` is called when
// runUntilAskedToStop begins, that is once the address is bound; askToStop() ends it from
// the service's control thread, even when it comes before the serving began.
void onServing(std::function<void()> serving);
void askToStop();
#endif

// The process's figures as the Prometheus client libraries name them; -1 where this system
// does not tell. A few small reads per scrape.
struct ProcessFigures {
    double cpuSeconds = -1, residentBytes = -1, virtualBytes = -1, openFds = -1, maxFds = -1;
};
ProcessFigures processFigures();

}  // namespace velmora::cli::serve
