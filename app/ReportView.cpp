#include "ReportView.h"

#include <QTextCursor>

#include "LabelColour.h"

namespace velmora {

namespace {

// Headings and values are added as new last lines: the first addition fills the area's
// one empty line, every later one starts a new block. The format is given for every line,
// since QTextEdit would carry the last one over to the next insertion.
void appendLine(QTextEdit* area, const QString& text, const QTextCharFormat& format) {
    QTextCursor cursor(area->document());
    cursor.movePosition(QTextCursor::End);
    const bool emptyArea = area->document()->isEmpty();
    if (!emptyArea) cursor.insertBlock(cursor.blockFormat(), format);
    cursor.insertText(text, format);
}

// No real value comes near this; a longer one (an answer from something that is not a Local
// Module) is shown cut, since laying out a huge value would hold the window for minutes and
// the area could not show it anyway.
constexpr qsizetype kShownValueChars = 1024;

QString shownValue(const QString& value) {
    if (value.size() <= kShownValueChars) return value;
    qsizetype cut = kShownValueChars;
    if (value.at(cut - 1).isHighSurrogate()) --cut;
    return value.left(cut) + QChar(0x2026);
}

}  // namespace

void clearReport(QTextEdit* area) { area->clear(); }

void renderStatusReport(QTextEdit* area, const StatusReport& report) {
    QTextCharFormat heading;
    // The area is transparent: the headings stand on the window's colour.
    heading.setForeground(labelBlue(area->window()->palette().color(QPalette::Window)));
    heading.setFontWeight(QFont::Bold);
    heading.setFontItalic(false);
    heading.setFontUnderline(false);
    heading.setFontStrikeOut(false);
    const QTextCharFormat value;  // the area's own font: regular, window-text colour

    for (const ReportSection& section : report.sections) {
        for (const QString& line : section.headings) appendLine(area, line, heading);
        appendLine(area, shownValue(section.value), value);
    }
}

}  // namespace velmora
