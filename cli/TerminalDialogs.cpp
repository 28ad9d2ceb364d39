/*
 * Stands in for message boxes and file dialogs on a terminal. A question is always written out
 * first, then settled in order: by the yes flag, by the lack of a terminal, or by a typed line,
 * where anything but a clear yes means No.
 */
#include "TerminalDialogs.h"

#include "ModuleProbe.h"
#include "Text.h"
#include "platform/Console.h"

namespace velmora::cli {

void TerminalDialogs::showMessage(MessageKind kind, const QString& text, const QString&) {
    writeText(kind == MessageKind::Information ? Stream::Out : Stream::Err,
              visibleText(plainText(text)) + u'\n');
}

bool TerminalDialogs::askYesNo(const QString& text) {
    writeText(Stream::Err, visibleText(plainText(text)) + u'\n');
    // A question nobody could read is not asked: the answer is No.
    if (!yes_ && outputFailed(Stream::Err)) return false;
    if (yes_) {
        writeText(Stream::Err, QStringLiteral("Ответ: да (--yes).\n"));
        return true;
    }
    if (!personAtTerminal()) {
        // Never reset here, so one refused question marks the object for good and sets this No
        // apart from a typed one.
        questionRefused_ = true;
        writeText(Stream::Err, QStringLiteral("Вопрос некому задать: стандартный ввод не "
                                              "терминал. Инициализация не запущена; ответ «да» "
                                              "на этот вопрос даёт ключ --yes.\n"));
        return false;
    }
    // End of input or a line over 256 bytes gives nothing, which becomes an empty answer and so
    // No.
    const std::optional<QString> line =
        readInputLine(QStringLiteral("Да или нет? [д/Н] "), false, 256);
    // " ДА " becomes "да" and counts as yes; "yes please" does not.
    const QString answer = trimmedText(line.value_or(QString())).toLower();
    return answer == QStringLiteral("д") || answer == QStringLiteral("да") ||
           answer == QLatin1String("y") || answer == QLatin1String("yes");
}

std::optional<QString> TerminalDialogs::chooseSaveFile(const FileDialogSetup&) {
    return std::nullopt;
}

std::optional<QString> TerminalDialogs::chooseOpenFile(const FileDialogSetup&) {
    if (fileToOpen_.isEmpty()) return std::nullopt;
    return fileToOpen_;
}

}  // namespace velmora::cli
