/*
 * Holds the format of the settings file in both directions. For writing, settingsLine joins a name
 * and a value that is already in its final form. For reading, settingsEncodingOf judges the whole
 * content, SettingsLineSplitter cuts it into raw byte lines, and interpretSettingsLine decodes
 * each one and matches its name against settingNames(). The splitter keeps its state between
 * calls, so feed may get the content in pieces, and finish must follow the last piece.
 */
#include "SettingsFile.h"

#include <QStringDecoder>
#include <cstring>

#include "DataProtection.h"
#include "Text.h"
#include "platform/AnsiCodePage.h"

namespace velmora {

namespace {

constexpr QChar kSeparator(0x00A4);
constexpr char kEndOfFile = 0x1A;

}  // namespace

const QStringList& settingNames() {
    static const QStringList names{QStringLiteral("edLMHost"), QStringLiteral("edToken"),
                                   QStringLiteral("edProfile"), QStringLiteral("edPassword")};
    return names;
}

bool isProtectedSetting(const QString& name) {
    return name == QLatin1String("edToken") || name == QLatin1String("edPassword");
}

bool sameSettingName(const QString& a, const QString& b) {
    // Not QString::compare(Qt::CaseInsensitive): Unicode folding would match the Kelvin
    // sign to 'k' and the long s to 's'.
    if (a.size() != b.size()) return false;
    const auto lower = [](char16_t c) -> char16_t { return c >= u'A' && c <= u'Z' ? c + 32 : c; };
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (lower(a.at(i).unicode()) != lower(b.at(i).unicode())) return false;
    }
    return true;
}

QByteArray settingsLine(const QString& name, const QString& value) {
    return encodeAnsi(name + kSeparator + value) + "\r\n";
}

// Unfinished text stays in line_ and a trailing CR in pendingCr_, so a line end may straddle two
// calls: "ab\r" and then "\ncd" hands on "ab" and keeps "cd".
bool SettingsLineSplitter::feed(const char* data, qsizetype size) {
    const char* const end = data + size;
    while (data < end && !ended_) {
        // A CR is settled only by the byte after it. If that is not LF, the byte is handled as
        // usual and the line goes on: "ab\rcd\n" gives "abcd".
        if (pendingCr_) {
            pendingCr_ = false;
            if (*data == '\n') {
                ++data;
                endLine();
                continue;
            }
        }
        const char* stop = data;
        while (stop < end && *stop != '\r' && *stop != '\n' && *stop != kEndOfFile) ++stop;
        line_.append(data, stop - data);
        data = stop;
        if (data == end) break;
        const char c = *data++;
        if (c == '\n') {
            endLine();
        } else if (c == '\r') {
            pendingCr_ = true;
        } else {
            ended_ = true;
        }
    }
    return !ended_;
}

// Also hands on the text that stood before an end-of-file byte. An empty remainder gives no extra
// line.
void SettingsLineSplitter::finish() {
    pendingCr_ = false;
    if (!line_.isEmpty()) endLine();
}

void SettingsLineSplitter::endLine() {
    // Empties line_ before the handler runs, so a handler that throws cannot leave its line glued
    // to the next one.
    const QByteArray line = std::exchange(line_, QByteArray());
    onLine_(line);
}

SettingsEncoding settingsEncodingOf(const QByteArray& content) {
    bool nonAscii = false;
    for (const char c : content) {
        if (static_cast<unsigned char>(c) > 0x7F) {
            nonAscii = true;
            break;
        }
    }
    // Pure ASCII is valid UTF-8 as well, so it is settled here without decoding.
    if (!nonAscii) return SettingsEncoding::Ansi;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = utf8.decode(content);  // decodes only when it becomes a QString
    return utf8.hasError() ? SettingsEncoding::Ansi : SettingsEncoding::Utf8;
}

std::optional<SettingValue> interpretSettingsLine(const QByteArray& line,
                                                  SettingsEncoding encoding) {
    // Decoding after the cut is sound for UTF-8: the bytes CR, LF and 0x1A never occur inside a
    // multi-byte character.
    const QString decoded =
        encoding == SettingsEncoding::Utf8 ? QString::fromUtf8(line) : decodeAnsi(line);
    const QString text = trimmedText(decoded);
    // The first separator divides the line and later ones belong to the value: "EDPROFILE¤a¤b"
    // sets edProfile to "a¤b".
    const qsizetype separator = text.indexOf(kSeparator);
    if (separator < 0) return std::nullopt;
    const QString name = text.left(separator);
    for (const QString& known : settingNames()) {
        if (!sameSettingName(name, known)) continue;
        QString value = text.mid(separator + 1);
        if (isProtectedSetting(known)) {
            if (std::optional<QString> clear = unprotectText(value)) value = *clear;
        }
        // Returns the listed spelling, not the one in the file, so callers can compare names
        // exactly.
        return SettingValue{known, value};
    }
    return std::nullopt;
}

}  // namespace velmora
