/*
 * Turns text into one line for display, either by replacing its line breaks or by joining its
 * trimmed lines.
 */
#include "ShownValue.h"

#include <QStringList>

#include "Text.h"

namespace velmora::cli {

QString shownValue(const QString& text) {
    QString shown = visibleText(cappedForShow(text));
    shown.replace(u'\n', QChar(QChar::ReplacementCharacter));
    return shown;
}

QString oneLine(const QString& text) {
    QStringList lines;
    for (const QString& line : text.split(u'\n')) {
        const QString kept = trimmedText(line);
        // Blank lines vanish: "a\n\n b" gives "a b".
        if (!kept.isEmpty()) lines << kept;
    }
    return lines.join(u' ');
}

}  // namespace velmora::cli
