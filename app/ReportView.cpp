#include "ReportView.h"

#include <QTextCursor>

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

}  // namespace

void clearReport(QTextEdit* area) { area->clear(); }

void renderStatusReport(QTextEdit* area, const StatusReport& report) {
    QTextCharFormat heading;
    heading.setForeground(QColor(0, 0, 255));
    heading.setFontWeight(QFont::Bold);
    heading.setFontItalic(false);
    heading.setFontUnderline(false);
    heading.setFontStrikeOut(false);
    const QTextCharFormat value;  // the area's own font: regular, window-text colour

    for (const ReportSection& section : report.sections) {
        for (const QString& line : section.headings) appendLine(area, line, heading);
        appendLine(area, section.value, value);
    }
}

}  // namespace velmora
