// clang-format off: windows.h first, the other system headers need its definitions.
#include <windows.h>
// clang-format on

#include <shlobj.h>

#include <QCoreApplication>
#include <QDir>
#include <QRandomGenerator>

#include "platform/DialogFolder.h"

namespace velmora {

namespace {

// Permissions on Windows are ACLs: the only sure test is to make a file there.
bool canWriteIn(const QString& folder) {
    const QString probe =
        folder + QStringLiteral("/.velmora-%1.tmp")
                     .arg(QRandomGenerator::system()->generate(), 8, 16, QLatin1Char('0'));
    const HANDLE h = CreateFileW(QDir::toNativeSeparators(probe).toStdWString().c_str(),
                                 GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

QString documentsFolder() {
    PWSTR path = nullptr;
    QString folder;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &path)))
        folder = QDir::fromNativeSeparators(QString::fromWCharArray(path));
    CoTaskMemFree(path);
    return folder.isEmpty() ? QDir::homePath() : folder;
}

}  // namespace

// An installed program's folder (Program Files) cannot take the user's files: the user's
// Documents folder stands in for it then.
QString settingsDialogFolder() {
    const QString folder = QCoreApplication::applicationDirPath();
    if (canWriteIn(folder)) return folder;
    return documentsFolder();
}

}  // namespace velmora
