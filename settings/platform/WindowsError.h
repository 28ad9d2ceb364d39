#pragma once

#include <windows.h>

#include <QString>

namespace velmora {

// The system's own text for an error code, in the system's language.
inline QString windowsErrorText(DWORD error) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    QString text = n ? QString::fromWCharArray(buffer, static_cast<int>(n)).trimmed()
                     : QStringLiteral("код ошибки %1").arg(error);
    if (buffer) LocalFree(buffer);
    return text;
}

}  // namespace velmora
