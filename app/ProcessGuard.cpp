/*
 * Picks an output route for UTF-8 text. On Windows a redirected handle gets the raw bytes and a
 * console gets UTF-16; without a usable handle the parent's console is tried, then a message box.
 */
#include "ProcessGuard.h"

#include <QtGlobal>
#include <cstdio>
#include <cstring>

#ifdef Q_OS_WIN
#include <windows.h>

#include <string>
#endif

namespace velmora {

#ifdef Q_OS_WIN

void writeConsoleText(const char* utf8) {
    const int bytes = static_cast<int>(std::strlen(utf8));
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode succeeds only on console handles, so its failure marks redirected output.
    if (out != nullptr && out != INVALID_HANDLE_VALUE && !GetConsoleMode(out, &mode)) {
        // Redirected to a file or a pipe: the bytes as they are.
        DWORD written = 0;
        WriteFile(out, utf8, static_cast<DWORD>(bytes), &written, nullptr);
        return;
    }
    // With an explicit length the terminating zero is not counted, so text holds only the
    // characters to print.
    const int units = MultiByteToWideChar(CP_UTF8, 0, utf8, bytes, nullptr, 0);
    std::wstring text(static_cast<size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, bytes, text.data(), units);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) {
        if (!AttachConsole(ATTACH_PARENT_PROCESS)) {
            // Started without a console (from Explorer, say): the text in a box instead.
            MessageBoxW(nullptr, text.c_str(), L"", MB_OK | MB_ICONINFORMATION);
            return;
        }
        // Attaching does not change the handle already read into out, so the console is opened by
        // name.
        out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
        if (out == INVALID_HANDLE_VALUE) return;
    }
    DWORD written = 0;
    WriteConsoleW(out, text.c_str(), static_cast<DWORD>(text.size()), &written, nullptr);
}

#else

void writeConsoleText(const char* utf8) {
    std::fputs(utf8, stdout);
    std::fflush(stdout);
}

#endif

}  // namespace velmora
