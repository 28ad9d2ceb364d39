#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include "platform/DialogFolder.h"

namespace velmora {

// On Linux the user's own folder is the home folder.
QString settingsDialogFolder() {
    const QString folder = QCoreApplication::applicationDirPath();
    if (::access(QFile::encodeName(folder).constData(), W_OK) == 0) return folder;
    return QDir::homePath();
}

}  // namespace velmora
