#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include "platform/DialogFolder.h"

namespace velmora {

namespace {

// Where the system installs programs: a program there is an installed one, whoever runs
// it (root may write there, but the user's files do not belong there).
const char* const kSystemFolders[] = {"/usr", "/opt",   "/bin",   "/sbin",
                                      "/lib", "/lib32", "/lib64", "/libx32"};

bool isUnder(const QString& folder, const QString& root) {
    return folder == root || folder.startsWith(root + QLatin1Char('/'));
}

bool isSystemFolder(const QString& folder) {
    // /bin is a link to /usr/bin on most systems; a link elsewhere may lead into one too.
    const QString resolved = QFileInfo(folder).canonicalFilePath();
    for (const char* root : kSystemFolders) {
        const QString r = QLatin1String(root);
        if (isUnder(QDir::cleanPath(folder), r) || (!resolved.isEmpty() && isUnder(resolved, r)))
            return true;
    }
    return false;
}

// The XDG documents folder (XDG_DOCUMENTS_DIR, by default ~/Documents), or the home folder
// where there is none.
QString documentsFolder() {
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!documents.isEmpty() && QFileInfo(documents).isDir()) return documents;
    return QDir::homePath();
}

}  // namespace

QString settingsDialogFolderFor(const QString& programFolder) {
    if (!isSystemFolder(programFolder) &&
        ::access(QFile::encodeName(programFolder).constData(), W_OK) == 0)
        return programFolder;
    return documentsFolder();
}

QString settingsDialogFolder() {
    return settingsDialogFolderFor(QCoreApplication::applicationDirPath());
}

}  // namespace velmora
