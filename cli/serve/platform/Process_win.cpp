#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <mutex>

#include "serve/platform/Process.h"

namespace velmora::cli::serve {

namespace {

// Held while the stop is called or replaced: the control thread must not call a stop whose
// server has gone.
std::mutex stopLock;
const std::function<void()>* stopping = nullptr;
bool stopAsked = false;
std::function<void()> servingNotice;

// On a thread the system starts for the event.
BOOL WINAPI onConsoleEvent(DWORD) {
    askToStop();
    return TRUE;
}

}  // namespace

void onServing(std::function<void()> serving) { servingNotice = std::move(serving); }

void askToStop() {
    std::lock_guard guard(stopLock);
    stopAsked = true;
    if (stopping) (*stopping)();
}

// Console events come on a thread of their own, whatever the other threads do.
void holdStopRequests() {}

// Windows has no per-process bound on sockets to raise.
void raiseSocketLimit(std::size_t) {}

void runUntilAskedToStop(const std::function<void()>& run, const std::function<void()>& stop) {
    {
        std::lock_guard guard(stopLock);
        stopping = &stop;
        if (stopAsked) stop();
    }
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    const auto endHandler = [] {
        SetConsoleCtrlHandler(onConsoleEvent, FALSE);
        std::lock_guard guard(stopLock);
        stopping = nullptr;
    };
    if (servingNotice) servingNotice();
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
