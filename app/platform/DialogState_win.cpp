/*
 * Records at construction whether the QtProject key exists and, if it did not, removes at
 * destruction whichever of the two keys are present and empty.
 */
#include <windows.h>

#include "platform/DialogState.h"

namespace velmora {

namespace {

const wchar_t kQtProject[] = L"Software\\QtProject";
const wchar_t kDefaults[] = L"Software\\QtProject\\OrganizationDefaults";

bool keyExists(const wchar_t* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// Deletes the key when it holds neither values nor keys; anything in it stays untouched.
void deleteIfEmpty(const wchar_t* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
    // Starting at 1, the counts can pass for empty only after the query has written zeros.
    DWORD subkeys = 1, values = 1;
    const bool empty =
        RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                         nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
        subkeys == 0 && values == 0;
    RegCloseKey(key);
    if (empty) RegDeleteKeyW(HKEY_CURRENT_USER, path);
}

}  // namespace

DialogState::DialogState() : existedBefore_(keyExists(kQtProject)) {}

DialogState::~DialogState() {
    if (existedBefore_) return;
    // Child first: while OrganizationDefaults exists, its parent counts 1 subkey and would be
    // kept.
    deleteIfEmpty(kDefaults);
    deleteIfEmpty(kQtProject);
}

}  // namespace velmora
