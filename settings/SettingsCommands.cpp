#include "SettingsCommands.h"

#include <algorithm>

#include "DataProtection.h"
#include "Text.h"
#include "platform/DialogFolder.h"
#include "platform/SettingsFileAccess.h"

namespace velmora {

namespace {

const QString kSaveFailed = QStringLiteral(
    "Не могу выполнить операцию.   \r\nВозможно, указанный Вами файл используется другим "
    "приложением.   ");
const QString kLoadFailed = QStringLiteral(
    "Не могу выполнить операцию.   \r\nВозможно, выбранный Вами файл используется другим "
    "приложением.   ");

// Qt takes the pattern from the parentheses of a filter's text; the first entry's display
// text already shows it. "*.*" means every file on Windows, but Qt's "*.*" hides names
// without a dot, so "все файлы" gets "*".
FileDialogSetup saveDialogSetup() {
    return {QStringLiteral("Сохранить настройки"),
            settingsDialogFolder(),
            {QStringLiteral("текстовый файлы (*.txt)"), QStringLiteral("все файлы (*)")},
            QStringLiteral("txt"),
            true};
}

FileDialogSetup openDialogSetup() {
    return {QStringLiteral("Загрузить настройки"),
            settingsDialogFolder(),
            {QStringLiteral("текстовые файлы (*.txt)"), QStringLiteral("все файлы (*)")},
            QString(),
            false};
}

}  // namespace

void saveSettings(const QList<SettingValue>& settings, Dialogs& dialogs) {
    const std::optional<QString> path = dialogs.chooseSaveFile(saveDialogSetup());
    if (!path) return;
    const std::unique_ptr<SettingsFileForSave> file = SettingsFileForSave::open(*path);
    if (!file) {
        dialogs.showMessage(MessageKind::Error, kSaveFailed);
        return;
    }
    // Protecting can fail (a refused key file); doing it before the file is written keeps
    // the old settings then.
    QByteArray content;
    for (const SettingValue& setting : settings) {
        const QString value = trimmedText(setting.value);
        content += settingsLine(setting.name,
                                isProtectedSetting(setting.name) ? protectText(value) : value);
    }
    file->replaceContent(content);
}

void loadSettings(Dialogs& dialogs, const std::function<void(const SettingValue&)>& apply) {
    const std::optional<QString> path = dialogs.chooseOpenFile(openDialogSetup());
    if (!path) return;
    const std::unique_ptr<SettingsFileForLoad> file = SettingsFileForLoad::open(*path);
    if (!file || file->size() > kSettingsFileMaxBytes) {
        dialogs.showMessage(MessageKind::Error, kLoadFailed);
        return;
    }
    // The whole file (it is small) comes in first: whether it is UTF-8 is known only then.
    // A read error keeps what came before it, and the complete lines of that are applied.
    QByteArray content;
    std::exception_ptr readFailure;
    try {
        char buffer[64 * 1024];
        // A file that grows while it is read is read up to the cap.
        while (content.size() < kSettingsFileMaxBytes) {
            const qsizetype n = file->read(
                buffer, std::min<qint64>(kSettingsFileMaxBytes - content.size(), sizeof buffer));
            if (n == 0) break;
            content.append(buffer, n);
        }
    } catch (...) {
        readFailure = std::current_exception();
    }
    const SettingsEncoding encoding = settingsEncodingOf(content);
    if (encoding == SettingsEncoding::Utf8 && content.startsWith("\xEF\xBB\xBF"))
        content.remove(0, 3);

    SettingsLineSplitter splitter([&apply, encoding](const QByteArray& line) {
        try {
            if (const std::optional<SettingValue> setting = interpretSettingsLine(line, encoding))
                apply(*setting);
        } catch (...) {
            // A line that cannot be applied is skipped silently.
        }
    });
    splitter.feed(content.constData(), content.size());
    if (readFailure) std::rethrow_exception(readFailure);
    splitter.finish();
}

}  // namespace velmora
