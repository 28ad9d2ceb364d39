/*
 * Builds the Russian texts of settings file errors. A system code is first sorted into a
 * SystemProblem, which picks the wording, and the read and write builders then join that wording
 * with the file's path into a SettingsError. They return the error and leave throwing it to the
 * caller.
 */
#include "SettingsError.h"

#include <QDir>

namespace velmora {

QString systemError(SystemErrorCode code) {
    switch (systemProblem(code)) {
        case SystemProblem::AccessDenied:
            return QStringLiteral("доступ запрещён");
        case SystemProblem::DiskFull:
            return QStringLiteral("на диске нет места");
        case SystemProblem::QuotaExceeded:
            return QStringLiteral("превышена дисковая квота");
        case SystemProblem::FileTooLarge:
            return QStringLiteral("файл слишком большой");
        case SystemProblem::ReadOnlyFileSystem:
            return QStringLiteral("диск доступен только для чтения");
        case SystemProblem::NotFound:
            return QStringLiteral("файл или папка не найдены");
        case SystemProblem::NotAFolder:
            return QStringLiteral("часть пути не является папкой");
        case SystemProblem::NameTooLong:
            return QStringLiteral("слишком длинное имя файла");
        case SystemProblem::InUse:
            return QStringLiteral("файл занят другой программой");
        case SystemProblem::TooManyOpenFiles:
            return QStringLiteral("открыто слишком много файлов");
        case SystemProblem::OutOfMemory:
            return QStringLiteral("недостаточно памяти");
        case SystemProblem::InputOutput:
            return QStringLiteral("ошибка ввода-вывода");
        // Leaves the switch for the numbered text below. With no default label, a compiler can
        // warn when a new SystemProblem has no wording.
        case SystemProblem::Other:
            break;
    }
    // Keeps the raw number, so an unsorted code can still be looked up: code 1234 ends the text
    // with "1234".
    return QStringLiteral("системная ошибка %1").arg(code);
}

// Both values go into one arg() call, which substitutes them in a single pass: a path that itself
// contains "%2" is left as it is.
SettingsError settingsWriteError(const QString& path, SystemErrorCode code) {
    return SettingsError(QStringLiteral("Не удалось записать файл настроек «%1»: %2")
                             .arg(QDir::toNativeSeparators(path), systemError(code)));
}

SettingsError settingsReadError(const QString& path, SystemErrorCode code) {
    return SettingsError(QStringLiteral("Не удалось прочитать файл настроек «%1»: %2")
                             .arg(QDir::toNativeSeparators(path), systemError(code)));
}

}  // namespace velmora
