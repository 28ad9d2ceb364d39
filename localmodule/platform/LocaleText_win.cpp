// clang-format off: windows.h first, the other system headers need its definitions.
#include <windows.h>
// clang-format on

#include <string>

#include "platform/LocaleText.h"

namespace velmora {

namespace {

// Maps in two calls: the first, with no buffer, returns the length, which the second fills. The
// result may differ in length from the source.
std::wstring lowerInUserLocale(const QString& text) {
    const std::wstring wide = text.toStdWString();
    // LCMapStringEx rejects a source length of 0.
    if (wide.empty()) return wide;
    const DWORD flags = LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING;
    const int size = LCMapStringEx(LOCALE_NAME_USER_DEFAULT, flags, wide.c_str(),
                                   static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr, 0);
    // On failure the text keeps its case, so it then matches only an identically cased lowered
    // text.
    if (size <= 0) return wide;
    std::wstring lower(static_cast<size_t>(size), L'\0');
    LCMapStringEx(LOCALE_NAME_USER_DEFAULT, flags, wide.c_str(), static_cast<int>(wide.size()),
                  lower.data(), size, nullptr, nullptr, 0);
    return lower;
}

}  // namespace

bool equalIgnoringCaseInUserLocale(const QString& a, const QString& b) {
    return lowerInUserLocale(a) == lowerInUserLocale(b);
}

}  // namespace velmora
