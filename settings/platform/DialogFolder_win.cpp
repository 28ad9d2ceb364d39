// clang-format off: windows.h first, the other system headers need its definitions.
#include <windows.h>
// clang-format on

#include <knownfolders.h>
#include <shlobj.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>

#include "platform/DialogFolder.h"

namespace velmora {

namespace {

QString knownFolder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    QString folder;
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)))
        folder = QDir::fromNativeSeparators(QString::fromWCharArray(path));
    CoTaskMemFree(path);
    return folder;
}

bool isUnder(const QString& folder, const QString& root) {
    return folder.compare(root, Qt::CaseInsensitive) == 0 ||
           folder.startsWith(root + QLatin1Char('/'), Qt::CaseInsensitive);
}

// Program Files (both of them) and the Windows folder: a program there is an installed one,
// and an administrator may write there, but the user's files do not belong there.
bool isSystemFolder(const QString& folder) {
    const QString cleaned = QDir::cleanPath(QDir::fromNativeSeparators(folder));
    for (REFKNOWNFOLDERID id :
         {FOLDERID_ProgramFiles, FOLDERID_ProgramFilesX86, FOLDERID_Windows}) {
        const QString root = QDir::cleanPath(knownFolder(id));
        if (!root.isEmpty() && isUnder(cleaned, root)) return true;
    }
    return false;
}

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
    const QString folder = knownFolder(FOLDERID_Documents);
    if (!folder.isEmpty() && QFileInfo(folder).isDir()) return folder;
    return QDir::homePath();
}

}  // namespace

QString settingsDialogFolderFor(const QString& programFolder) {
    if (!isSystemFolder(programFolder) && canWriteIn(programFolder)) return programFolder;
    return documentsFolder();
}

QString settingsDialogFolder() {
    return settingsDialogFolderFor(QCoreApplication::applicationDirPath());
}

}  // namespace velmora
