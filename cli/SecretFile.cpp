/*
 * Reads a one-line secret from a file, a pipe or the terminal and turns each way it can fail into
 * one message. Bytes are read up to a bound, decoded strictly, stripped of one line break and
 * checked to be a single non-empty line. A line typed at a terminal skips those steps and is
 * returned directly. The result carries either a value or an error; a warning may come with
 * either.
 */
#include "SecretFile.h"

#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include "ShownValue.h"
#include "TextFileDecoding.h"
#include "platform/AnsiCodePage.h"
#include "platform/Console.h"

namespace velmora::cli {

namespace {

// "-" is named as standard input, so a message does not look as if it meant a file called "-".
QString fileName(const QString& path) {
    return path == QLatin1String("-") ? QStringLiteral("«-» (стандартный ввод)")
                                      : QStringLiteral("«%1»").arg(shownValue(path));
}

// Reads up to limit + 1 bytes: one more than allowed says the file is too large.
std::optional<QByteArray> readBounded(QFile& file, qint64 limit) {
    QByteArray bytes;
    char buffer[16 * 1024];
    // At exactly the limit the loop reads once more: after 65536 bytes a further read that gives
    // nothing ends it, while one more byte makes the size 65537 and the caller refuses it.
    while (bytes.size() <= limit) {
        const qint64 n = file.read(buffer, sizeof buffer);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        bytes.append(buffer, static_cast<qsizetype>(n));
    }
    return bytes;
}

// A marked file as its mark says, strictly; an unmarked one UTF-8, else the ANSI code page.
// Nothing when the bytes are not clean text: a secret is never guessed at.
std::optional<QString> decoded(const QByteArray& bytes, QString* why) {
    const DecodedTextFile file = decodeMarkedTextFile(bytes);
    if (!file.clean) {
        *why = QStringLiteral("помечен как текст в %1, но не читается в этой кодировке")
                   .arg(textMarkName(file.mark));
        return std::nullopt;
    }
    QString text = file.text;
    // With no mark the original bytes are decoded afresh. Stateless makes a UTF-8 sequence cut off
    // at the end count as an error instead of waiting for more input, and any error sends the
    // whole text to the ANSI code page, not just the bad bytes.
    if (file.mark == TextMark::None) {
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        text = utf8.decode(bytes);
        if (utf8.hasError()) text = decodeAnsi(bytes);
    }
    // UTF-16 without a mark reads as text with a zero byte after each Latin letter.
    if (text.contains(QChar(0))) {
        *why = QStringLiteral(
            "содержит нулевые байты: это не текст (UTF-16 без метки порядка "
            "байтов?)");
        return std::nullopt;
    }
    return text;
}

}  // namespace

SecretRead readSecretFile(const QString& path, const SecretKind& kind) {
    SecretRead r;
    const QString what = QString::fromUtf8(kind.genitive);
    const QString name = fileName(path);
    QFile file;
    if (path == QLatin1String("-")) {
        if (inputIsTerminal()) {
            const std::optional<QString> line =
                readInputLine(QStringLiteral("Введите %1 (он не будет показан): ")
                                  .arg(QString::fromUtf8(kind.accusative)),
                              true, kMaxSecretFileBytes);
            // End of input and an empty line are treated alike: nothing was entered.
            if (!line || line->isEmpty()) {
                r.error = QStringLiteral("не введён %1.").arg(QString::fromUtf8(kind.accusative));
                return r;
            }
            r.value = *line;
            return r;
        }
        // Piped input goes through the same size, decoding and line checks as a file.
        file.open(stdin, QIODevice::ReadOnly);
    } else {
        const QFileInfo info(path);
        // Missing files and folders are told apart before opening, so the message after a failed
        // open needs to speak only of permissions or a busy file.
        if (!info.exists()) {
            r.error = QStringLiteral("файл %1 %2 не найден.").arg(what, name);
            return r;
        }
        if (info.isDir()) {
            r.error = QStringLiteral("%1 — папка, а не файл %2.").arg(name, what);
            return r;
        }
        file.setFileName(path);
        if (!file.open(QIODevice::ReadOnly)) {
            r.error = QStringLiteral(
                          "файл %1 %2 не удалось открыть: нет прав на чтение или файл "
                          "занят.")
                          .arg(what, name);
            return r;
        }
        // Only a warning: reading goes on, and the caller gets it beside the value or a later
        // error.
        if (const std::optional<QString> mode = openToOthers(path)) {
            r.warning = QStringLiteral(
                            "Внимание: файл %1 %2 доступен не только владельцу (права %3). "
                            "Оставьте доступ только себе: chmod 600 %4")
                            .arg(what, name, *mode, shownValue(path));
        }
    }
    const std::optional<QByteArray> bytes = readBounded(file, kMaxSecretFileBytes);
    if (!bytes) {
        r.error = QStringLiteral("файл %1 %2 не удалось прочитать.").arg(what, name);
        return r;
    }
    // A file of exactly 64 KiB passes; only the extra data readBounded looks for makes it too
    // large.
    if (bytes->size() > kMaxSecretFileBytes) {
        r.error = QStringLiteral("файл %1 %2 больше %3 КиБ: это не файл %1.")
                      .arg(what, name)
                      .arg(kMaxSecretFileBytes / 1024);
        return r;
    }
    QString why;
    const std::optional<QString> read = decoded(*bytes, &why);
    if (!read) {
        r.error = QStringLiteral(
                      "файл %1 %2 %3. Сохраните его в UTF-8 или UTF-16 с меткой "
                      "порядка байтов; ничего не отправлено.")
                      .arg(what, name, why);
        return r;
    }
    QString text = *read;
    // LF goes before CR, so "abc\r\n" becomes "abc\r" and then "abc". Just one break is dropped:
    // "abc\n\n" still holds a line feed and is refused below.
    if (text.endsWith(u'\n')) text.chop(1);
    if (text.endsWith(u'\r')) text.chop(1);
    if (text.isEmpty()) {
        r.error = QStringLiteral("файл %1 %2 пуст.").arg(what, name);
        return r;
    }
    if (text.contains(u'\n')) {
        r.error =
            QStringLiteral("в файле %1 %2 больше одной строки, а нужна одна.").arg(what, name);
        return r;
    }
    // Spaces around the secret are kept, since they may be part of it.
    r.value = text;
    return r;
}

}  // namespace velmora::cli
