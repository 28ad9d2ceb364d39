#include <windows.h>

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

}  // namespace velmora::cli::serve
