#include "ReportView.h"

#include <QTextCursor>

#include "LabelColour.h"
#include "Text.h"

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
    // The area is transparent: the headings stand on the window's colour.
    heading.setForeground(labelBlue(area->window()->palette().color(QPalette::Window)));
    heading.setFontWeight(QFont::Bold);
    heading.setFontItalic(false);
    heading.setFontUnderline(false);
    heading.setFontStrikeOut(false);
    const QTextCharFormat value;  // the area's own font: regular, window-text colour

    for (const ReportSection& section : report.sections) {
        for (const QString& line : section.headings) appendLine(area, line, heading);
        // No real value comes near the cap; a longer one (an answer from something that is not
        // a Local Module) is shown cut, since laying out a huge value would hold the window
        // for minutes and the area could not show it anyway.
        appendLine(area, cappedForShow(section.value), value);
    }
}

}  // namespace velmora
