/*
 * Works on UTF-16 code units to trim text, bound its length and replace characters that act
 * unseen. The functions keep no state. visibleText joins surrogate pairs, then lets
 * isControlOrFormat judge each code point.
 */
#include "Text.h"

namespace velmora {

QString trimmedText(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && text.at(begin).unicode() <= 0x20) ++begin;
    while (end > begin && text.at(end - 1).unicode() <= 0x20) --end;
    return text.mid(begin, end - begin);
}

QString cappedForShow(const QString& text) {
    if (text.size() <= kShownValueChars) return text;
    qsizetype cut = kShownValueChars;
    // With a high surrogate at index 1023, the cut moves to 1023 and the whole pair goes.
    if (text.at(cut - 1).isHighSurrogate()) --cut;
    return text.left(cut) + QChar(0x2026);
}

bool isControlOrFormat(char32_t c) {
    // Tested first, as the C0 range below would catch it; tab and carriage return are replaced.
    if (c == u'\n') return false;
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return true;
    const QChar::Category category = QChar::category(c);
    return category == QChar::Other_Format || category == QChar::Separator_Line ||
           category == QChar::Separator_Paragraph;
}

QString visibleText(const QString& text) {
    QString shown;
    shown.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t c = text.at(i).unicode();
        qsizetype units = 1;
        // An unpaired surrogate stays one unit and passes unchanged.
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() &&
            text.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            units = 2;
        }
        if (isControlOrFormat(c))
            shown += QChar(QChar::ReplacementCharacter);
        else
            shown += QStringView(text).mid(i, units);
        i += units - 1;
    }
    return shown;
}

}  // namespace velmora
