#include "ShownValue.h"

#include <QStringList>

#include "Text.h"

namespace velmora::cli {

QString shownValue(const QString& text) {
    QString shown = cappedForShow(text);
    for (QChar& c : shown) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7F && u < 0xA0)) c = QChar(QChar::ReplacementCharacter);
    }
    return shown;
}

QString oneLine(const QString& text) {
    QStringList lines;
    for (const QString& line : text.split(u'\n')) {
        const QString kept = trimmedText(line);
        if (!kept.isEmpty()) lines << kept;
    }
    return lines.join(u' ');
}

}  // namespace velmora::cli
