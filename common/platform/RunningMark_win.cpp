#include <windows.h>

#include "platform/RunningMark.h"

namespace velmora {

void holdRunningMark() {
    // The installer only asks whether it exists (opened, or access denied, both say so). The
    // handle stays open on purpose: the system closes it when the process ends.
    static HANDLE mark = CreateMutexW(nullptr, FALSE, kRunningMarkName);
    (void)mark;
}

}  // namespace velmora
