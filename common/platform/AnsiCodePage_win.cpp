// clang-format off: windows.h first, the other system headers need its definitions.
#include <windows.h>
// clang-format on

#include "platform/AnsiCodePage.h"

namespace velmora {

namespace {

// One character (one or two UTF-16 code units) in the code page, or nothing when the code
// page lacks it. No best fit: a lacking character becomes '?' as on every other system.
bool encodeOne(UINT codePage, const wchar_t* units, int count, QByteArray& out) {
    char bytes[8];
    BOOL usedDefault = FALSE;
    const int n = WideCharToMultiByte(codePage, WC_NO_BEST_FIT_CHARS, units, count, bytes,
                                      sizeof bytes, nullptr, &usedDefault);
    if (n <= 0 || usedDefault) return false;
    out.append(bytes, n);
    return true;
}

// The system's ANSI code page as a program without a code page of its own sees it. velmora-cli
// declares UTF-8 as its own (its manifest), yet reads the files the window writes and the
// Notepad "ANSI" files of this system; for the window this is what GetACP gives.
UINT systemAnsiCodePage() {
    static const UINT codePage = [] {
        wchar_t value[16] = {};
        DWORD size = sizeof value;
        if (RegGetValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage",
                         L"ACP", RRF_RT_REG_SZ, nullptr, value, &size) == ERROR_SUCCESS) {
            const unsigned long number = wcstoul(value, nullptr, 10);
            if (number != 0 && IsValidCodePage(static_cast<UINT>(number)))
                return static_cast<UINT>(number);
        }
        return GetACP();
    }();
    return codePage;
}

}  // namespace

QByteArray ansiCodePageName() { return "windows-" + QByteArray::number(systemAnsiCodePage()); }

QString decodeAnsi(const QByteArray& bytes) {
    if (bytes.isEmpty()) return {};
    const UINT codePage = systemAnsiCodePage();
    const int size = MultiByteToWideChar(codePage, 0, bytes.constData(),
                                         static_cast<int>(bytes.size()), nullptr, 0);
    if (size <= 0) return QString::fromLatin1(bytes);
    std::wstring wide(static_cast<size_t>(size), L'\0');
    MultiByteToWideChar(codePage, 0, bytes.constData(), static_cast<int>(bytes.size()), wide.data(),
                        size);
    return QString::fromWCharArray(wide.data(), size);
}

QByteArray encodeAnsi(const QString& text) {
    const UINT codePage = systemAnsiCodePage();
    // UTF-8 as the ANSI code page (a Windows option) has every character.
    if (codePage == CP_UTF8) return text.toUtf8();
    const std::wstring wide = text.toStdWString();
    QByteArray out;
    out.reserve(static_cast<qsizetype>(wide.size()));
    for (size_t i = 0; i < wide.size();) {
        const bool pair =
            i + 1 < wide.size() && IS_HIGH_SURROGATE(wide[i]) && IS_LOW_SURROGATE(wide[i + 1]);
        const int count = pair ? 2 : 1;
        if (!encodeOne(codePage, wide.data() + i, count, out)) out.append('?');
        i += static_cast<size_t>(count);
    }
    return out;
}

}  // namespace velmora
