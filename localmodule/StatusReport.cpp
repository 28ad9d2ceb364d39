#include "StatusReport.h"

#include <QTextCursor>

namespace velmora {

namespace {

const QString kUnknown = QStringLiteral("     Unknown");
const QString kIndent = QStringLiteral("     ");

// Headings and values are added as new last lines: the first addition fills the area's
// one empty line, every later one starts a new block.
void appendLine(QTextEdit* area, const QString& text, const QTextCharFormat& format) {
    QTextCursor cursor(area->document());
    cursor.movePosition(QTextCursor::End);
    const bool emptyArea = area->document()->isEmpty();
    if (!emptyArea) cursor.insertBlock(cursor.blockFormat(), format);
    cursor.insertText(text, format);
}

}  // namespace

void clearReport(QTextEdit* area) { area->clear(); }

void renderStatusReport(QTextEdit* area, const JsonValue& answer, ReportVariant variant) {
    QTextCharFormat heading;
    heading.setForeground(QColor(0, 0, 255));
    heading.setFontWeight(QFont::Bold);
    heading.setFontItalic(false);
    heading.setFontUnderline(false);
    heading.setFontStrikeOut(false);
    const QTextCharFormat value;  // the area's own font: regular, window-text colour

    auto textValue = [&](const char* name) -> QString {
        const auto text = memberAsText(answer, name);
        return text ? kIndent + *text : kUnknown;
    };
    auto dateValue = [&]() -> QString {
        const auto ms = memberAsInt64(answer, "lastSync");
        if (!ms) return kUnknown;
        const auto text = formatLastSync(*ms);
        return text ? kIndent + *text : kUnknown;
    };

    appendLine(area, QStringLiteral(" Версия ЛМ"), heading);
    appendLine(area, textValue("version"), value);
    appendLine(area,
               variant == ReportVariant::Startup ? QStringLiteral(" Статус ЛМ")
                                                 : QStringLiteral(" Статус"),
               heading);
    appendLine(area, textValue("status"), value);
    appendLine(area, QStringLiteral(" Дата и время"), heading);
    appendLine(area, QStringLiteral("   последней синхронизации (UTC)"), heading);
    appendLine(area, dateValue(), value);
    appendLine(area, QStringLiteral(" ИНН УОТ"), heading);
    appendLine(area, textValue("inn"), value);
}

}  // namespace velmora
