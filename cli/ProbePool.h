#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <optional>

#include "ModuleProbe.h"

namespace velmora::cli {

// Asks many modules for their status at once and hands the results on in the order the
// modules came. At most `jobs` requests run at a time, each on a worker thread with an
// HttpClient of its own; a worker starts only when there is work for it. At most `window`
// results wait for an earlier, slower one; past that no new request starts until the
// earliest has come, so memory stays bounded however long the list is.
struct ProbeRun {
    int jobs = 32;
    qsizetype window = 1024;
    std::chrono::milliseconds timeout{0};  // see limitClient; zero: the client's own limits
    // The next module's URL, or nothing at the end; called on the calling thread.
    std::function<std::optional<QString>()> next;
    // Each result, in order, on the calling thread.
    std::function<void(const ModuleProbeResult&)> done;
    // Before the calling thread waits for a result (a chance to flush what was printed).
    std::function<void()> waiting;
};

// Runs until every module has been asked and its result handed on.
void runProbes(const ProbeRun& run);

}  // namespace velmora::cli
