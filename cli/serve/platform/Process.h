#pragma once

#include <cstddef>
#include <functional>

// What velmora-cli serve needs of its process, per system.
namespace velmora::cli::serve {

// Room for the server's connections and the probes' sockets, where the system bounds
// descriptors per process (within the hard limit).
void raiseSocketLimit(std::size_t needed);

// Calls `run` on this thread, and `stop` from another once the user or the system asks the
// program to end: SIGINT, SIGTERM or SIGHUP on Linux; Ctrl+C, Ctrl+Break, the console's
// closing, log-off or shut-down on Windows. What `run` throws passes on.
void runUntilAskedToStop(const std::function<void()>& run, const std::function<void()>& stop);

}  // namespace velmora::cli::serve
