#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <atomic>

#include "serve/platform/Process.h"

namespace velmora::cli::serve {

namespace {

std::atomic<const std::function<void()>*> stopping{nullptr};

// On a thread the system starts for the event.
BOOL WINAPI onConsoleEvent(DWORD) {
    if (const auto* stop = stopping.load()) (*stop)();
    return TRUE;
}

}  // namespace

// Windows has no per-process bound on sockets to raise.
void raiseSocketLimit(std::size_t) {}

void runUntilAskedToStop(const std::function<void()>& run, const std::function<void()>& stop) {
    stopping = &stop;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    const auto endHandler = [] {
        SetConsoleCtrlHandler(onConsoleEvent, FALSE);
        stopping = nullptr;
    };
    try {
        run();
    } catch (...) {
        endHandler();
        throw;
    }
    endHandler();
}

// As the Prometheus clients give them on Windows: the working set as resident memory, the
// private bytes as virtual memory, the handles as descriptors; Windows sets no such maximum.
ProcessFigures processFigures() {
    ProcessFigures f;
    const HANDLE self = GetCurrentProcess();
    FILETIME created, exited, kernel, user;
    if (GetProcessTimes(self, &created, &exited, &kernel, &user)) {
        const auto ticks = [](const FILETIME& t) {
            return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                                       t.dwLowDateTime);
        };
        f.cpuSeconds = (ticks(kernel) + ticks(user)) / 1e7;  // 100 ns units
    }
    PROCESS_MEMORY_COUNTERS_EX memory{};
    memory.cb = sizeof memory;
    if (GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                             sizeof memory)) {
        f.residentBytes = static_cast<double>(memory.WorkingSetSize);
        f.virtualBytes = static_cast<double>(memory.PrivateUsage);
    }
    DWORD handles = 0;
    if (GetProcessHandleCount(self, &handles)) f.openFds = handles;
    return f;
}

}  // namespace velmora::cli::serve
