#include "SettingsCommands.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <cerrno>
#include <cstring>

#include "DataProtection.h"
#include "FileDescriptor.h"
#include "SettingsFile.h"
#include "TLabeledEdit.h"
#include "Text.h"

namespace velmora {

namespace {

const QString kSaveFailed = QStringLiteral(
    "Не могу выполнить операцию.   \r\nВозможно, указанный Вами файл используется другим "
    "приложением.   ");
const QString kLoadFailed = QStringLiteral(
    "Не могу выполнить операцию.   \r\nВозможно, выбранный Вами файл используется другим "
    "приложением.   ");

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

SettingsError writeError(const QString& path, int error) {
    return SettingsError(QStringLiteral("Не удалось записать файл настроек «%1»: %2")
                             .arg(QDir::toNativeSeparators(path), systemError(error)));
}

SettingsError readError(const QString& path, int error) {
    return SettingsError(QStringLiteral("Не удалось прочитать файл настроек «%1»: %2")
                             .arg(QDir::toNativeSeparators(path), systemError(error)));
}

// The executable's folder; an installed program's folder (/usr/bin) cannot take the user's
// files, so the home folder stands in for it then.
QString dialogFolder() {
    const QString folder = QCoreApplication::applicationDirPath();
    if (::access(QFile::encodeName(folder).constData(), W_OK) == 0) return folder;
    return QDir::homePath();
}

// Qt takes the pattern from the parentheses of a filter's text; the first entry's display
// text already shows it. "*.*" means every file on Windows, but Qt's "*.*" hides names
// without a dot, so "все файлы" gets "*".
FileDialogSetup saveDialogSetup() {
    return {QStringLiteral("Сохранить настройки"),
            dialogFolder(),
            {QStringLiteral("текстовый файлы (*.txt)"), QStringLiteral("все файлы (*)")},
            QStringLiteral("txt"),
            true};
}

FileDialogSetup openDialogSetup() {
    return {QStringLiteral("Загрузить настройки"),
            dialogFolder(),
            {QStringLiteral("текстовые файлы (*.txt)"), QStringLiteral("все файлы (*)")},
            QString(),
            false};
}

// Only the labeled edits themselves, not classes derived from them.
TLabeledEdit* exactLabeledEdit(QObject* child) {
    if (child->metaObject() != &TLabeledEdit::staticMetaObject) return nullptr;
    return static_cast<TLabeledEdit*>(child);
}

void writeAll(int fd, const QByteArray& bytes, const QString& path) {
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw writeError(path, n < 0 ? errno : EIO);
        data += n;
        left -= n;
    }
}

}  // namespace

void saveSettings(QWidget* group, Dialogs& dialogs) {
    const std::optional<QString> path = dialogs.chooseSaveFile(saveDialogSetup());
    if (!path) return;
    const QByteArray native = QFile::encodeName(*path);
    // No O_TRUNC: the file is emptied only once the lock is held, so a file that another
    // instance is writing is left exactly as it was. O_NONBLOCK: a FIFO without a reader
    // fails here instead of hanging the window.
    FileDescriptor file(
        ::open(native.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
    if (!file.isOpen() || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        dialogs.showMessage(MessageKind::Error, kSaveFailed);
        return;
    }
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw writeError(*path, errno);

    // Protecting can fail (a refused key file); doing it before the file is emptied keeps
    // the old settings then. The group's child order is the order of creation, labels in
    // between; they are not labeled edits and write nothing.
    QByteArray content;
    for (QObject* child : group->children()) {
        const TLabeledEdit* edit = exactLabeledEdit(child);
        if (!edit) continue;
        const QString name = edit->objectName();
        const QString value = trimmedText(edit->text());
        content += settingsLine(name, isProtectedSetting(name) ? protectText(value) : value);
    }

    struct stat st {};
    if (::fstat(file.get(), &st) != 0) throw writeError(*path, errno);
    if (S_ISREG(st.st_mode) && ::ftruncate(file.get(), 0) != 0) throw writeError(*path, errno);
    writeAll(file.get(), content, *path);
    if (file.close() != 0) throw writeError(*path, errno);
}

void loadSettings(QWidget* group, Dialogs& dialogs) {
    const std::optional<QString> path = dialogs.chooseOpenFile(openDialogSetup());
    if (!path) return;
    const QByteArray native = QFile::encodeName(*path);
    FileDescriptor file(::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    // Only a regular file: a folder cannot be read, a FIFO would hang the window and a device
    // such as /dev/zero never ends.
    if (!file.isOpen() || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::flock(file.get(), LOCK_SH | LOCK_NB) != 0) {
        dialogs.showMessage(MessageKind::Error, kLoadFailed);
        return;
    }

    SettingsLineSplitter splitter([group](const QByteArray& line) {
        try {
            const std::optional<SettingValue> setting = interpretSettingsLine(line);
            if (!setting) return;
            for (QObject* child : group->children()) {
                TLabeledEdit* edit = exactLabeledEdit(child);
                if (edit && edit->objectName() == setting->name) {
                    edit->setText(setting->value);
                    break;
                }
            }
        } catch (...) {
            // A line that cannot be applied is skipped silently.
        }
    });
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw readError(*path, errno);
        if (n == 0 || !splitter.feed(buffer, n)) break;
    }
    splitter.finish();
}

}  // namespace velmora
