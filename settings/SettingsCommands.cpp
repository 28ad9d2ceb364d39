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

// A file that is still changing after this many reads is refused.
constexpr int kLoadAttempts = 3;

// A file that grows while it is read is read up to the cap.
void readUpToCap(SettingsFileForLoad& file, QByteArray& content) {
    char buffer[64 * 1024];
    while (content.size() < kSettingsFileMaxBytes) {
        const qsizetype n = file.read(
            buffer, std::min<qint64>(kSettingsFileMaxBytes - content.size(), sizeof buffer));
        if (n == 0) break;
        content.append(buffer, n);
    }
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
    // The whole file (it is small) comes in first: whether it is UTF-8 is known only then.
    // Another program may rewrite it meanwhile (the lock keeps only this program's Save
    // out): a file whose size or times changed while it was read is read again. A read error
    // keeps what came before it, and the complete lines of that are applied.
    bool refused = !file;
    QByteArray content;
    std::exception_ptr readFailure;
    try {
        for (int attempt = 1; !refused; ++attempt) {
            const SettingsFileForLoad::Stamp before = file->stamp();
            refused = before.size > kSettingsFileMaxBytes;
            if (refused) break;
            content.clear();
            readUpToCap(*file, content);
            if (file->stamp() == before) break;
            refused = attempt == kLoadAttempts;
            file->rewind();
        }
    } catch (...) {
        readFailure = std::current_exception();
    }
    if (refused) {
        dialogs.showMessage(MessageKind::Error, kLoadFailed);
        return;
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
