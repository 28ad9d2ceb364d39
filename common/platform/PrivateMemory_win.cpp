#include <windows.h>

#include "platform/PrivateMemory.h"

namespace velmora {

void keepMemoryPrivate() {
    // WerSetFlags(WER_FAULT_REPORTING_FLAG_NOHEAP), looked up because mingw's werapi.h does not
    // compile. Local full dumps that an administrator turns on in the registry are beyond a
    // program's say.
    using SetFlags = HRESULT(WINAPI*)(DWORD);
    constexpr DWORD kNoHeap = 1;
    if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll"))
        if (auto set = reinterpret_cast<SetFlags>(
                reinterpret_cast<void*>(GetProcAddress(kernel, "WerSetFlags"))))
            set(kNoHeap);
}

}  // namespace velmora
