// clang-format off: windows.h first, the other system headers need its definitions.
#include <windows.h>
// clang-format on

#include <gtest/gtest.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include "platform/DialogFolder.h"

namespace {

QString knownFolder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    QString folder;
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)))
        folder = QDir::fromNativeSeparators(QString::fromWCharArray(path));
    CoTaskMemFree(path);
    return folder;
}

// An administrator may write in Program Files and the Windows folder: they must be told by
// where they are. The user's own copy (an unpacked zip) opens in its folder.
TEST(DialogFolder, AnInstalledProgramOpensInDocumentsACopyTheUserOwnsInItsFolder) {
    QTemporaryDir own;
    ASSERT_TRUE(own.isValid());
    const QString programFiles = knownFolder(FOLDERID_ProgramFiles);
    const QString windows = knownFolder(FOLDERID_Windows);
    ASSERT_FALSE(programFiles.isEmpty());
    ASSERT_FALSE(windows.isEmpty());
    const QString documents = knownFolder(FOLDERID_Documents);
    const QString expected = QFileInfo(documents).isDir() ? documents : QDir::homePath();
    struct Row {
        const char* name;
        QString programFolder;
        QString opensIn;
    };
    const Row rows[] = {
        {"the installer's folder", programFiles + QStringLiteral("/Velmora"), expected},
        {"written in another case, with backslashes",
         QDir::toNativeSeparators(programFiles.toUpper() + QStringLiteral("/Velmora")), expected},
        {"Program Files (x86)", knownFolder(FOLDERID_ProgramFilesX86) + QStringLiteral("/V"),
         expected},
        {"the Windows folder", windows + QStringLiteral("/System32"), expected},
        {"an unpacked copy the user owns", own.path(), own.path()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(velmora::settingsDialogFolderFor(row.programFolder), row.opensIn);
    }
}

}  // namespace
