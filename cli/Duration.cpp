/*
 * Reads ages and whole numbers typed on the command line and writes ages back as short Russian
 * text. Parsing is strict: a text is taken whole or gives nothing, and lengths are limited before
 * the arithmetic so that qint64 can't overflow. parseDuration tries parseWholeNumber first and
 * reads number and unit pairs only if that fails.
 */
#include "Duration.h"

namespace velmora::cli {

std::optional<qint64> parseWholeNumber(const QString& text, qint64 min, qint64 max) {
    // Eighteen digits always fit into qint64, so the loop needs no overflow check. Leading zeros
    // count towards the length.
    if (text.isEmpty() || text.size() > 18) return std::nullopt;
    qint64 value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9') return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
    }
    if (value < min || value > max) return std::nullopt;
    return value;
}

namespace {

// Returns 0 for an unknown unit; the caller must test for it before dividing by the result.
qint64 unitSeconds(QChar c) {
    switch (c.unicode()) {
        case u's':
        case u'S':
            return 1;
        case u'm':
        case u'M':
            return 60;
        case u'h':
        case u'H':
            return 3600;
        case u'd':
        case u'D':
            return 24 * 3600;
        default:
            return 0;
    }
}

// ASCII digits only, unlike QChar::isDigit, because the callers subtract '0' to get the value.
bool isDigit(QChar c) { return c >= u'0' && c <= u'9'; }

}  // namespace

std::optional<qint64> parseDuration(const QString& text) {
    // A bare number is seconds, and only on its own: "1h30" could mean minutes or seconds.
    if (const std::optional<qint64> seconds = parseWholeNumber(text, 0, kMaxDurationSeconds))
        return seconds;
    if (text.isEmpty() || text.size() > 64) return std::nullopt;
    // Exact integer arithmetic in millionths of a second, then rounded to whole seconds, so
    // "1.5h" is 5400 and no binary fraction creeps in.
    constexpr qint64 kMicro = 1000000;
    // Six fraction digits are exactly what millionths can hold; a seventh is refused rather than
    // dropped.
    constexpr int kMaxWholeDigits = 12, kMaxFractionDigits = 6;
    qint64 total = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        qint64 whole = 0, fraction = 0, fractionScale = kMicro;
        int wholeDigits = 0;
        for (; i < text.size() && isDigit(text[i]); ++i) {
            if (++wholeDigits > kMaxWholeDigits) return std::nullopt;
            whole = whole * 10 + (text[i].unicode() - u'0');
        }
        if (wholeDigits == 0) return std::nullopt;
        if (i < text.size() && text[i] == u'.') {
            ++i;
            int fractionDigits = 0;
            for (; i < text.size() && isDigit(text[i]); ++i) {
                if (++fractionDigits > kMaxFractionDigits) return std::nullopt;
                // The scale shrinks tenfold with each digit: for "1.5h" the 5 adds 500000, and the
                // pair gives 3600000000 + 1800000000 millionths, which is 5400 s.
                fractionScale /= 10;
                fraction += (text[i].unicode() - u'0') * fractionScale;
            }
            if (fractionDigits == 0) return std::nullopt;
        }
        // The text ended after a number without a unit. This refuses "1h30", and also a bare
        // number that was above the limit in the first attempt.
        if (i == text.size()) return std::nullopt;
        const qint64 unit = unitSeconds(text[i++]);
        if (unit == 0) return std::nullopt;
        // Checked by division before multiplying, so the product stays in range. The sum is tested
        // after each pair, as many small ones could pass the limit together; units may repeat and
        // come in any order.
        if (whole > kMaxDurationSeconds / unit) return std::nullopt;
        total += whole * unit * kMicro + fraction * unit;
        if (total > kMaxDurationSeconds * kMicro) return std::nullopt;
    }
    // Adding half a second before the division rounds halves up: "0.5s" gives 1 and "0.4s" gives
    // 0.
    return (total + kMicro / 2) / kMicro;
}

// Shows at most two neighbouring units and cuts the rest off instead of rounding: 100000 s is "1
// дн 3 ч", though 46 minutes remain. A zero second part is left out, so 3600 is just "1 ч".
QString ageText(qint64 seconds) {
    if (seconds < 0) seconds = 0;
    const qint64 minute = 60, hour = 3600, day = 24 * 3600;
    auto pair = [](qint64 big, const char* bigUnit, qint64 small, const char* smallUnit) {
        QString text = QString::number(big) + u' ' + QString::fromUtf8(bigUnit);
        if (small > 0) text += u' ' + QString::number(small) + u' ' + QString::fromUtf8(smallUnit);
        return text;
    };
    if (seconds < minute) return QString::number(seconds) + QStringLiteral(" с");
    if (seconds < hour) return QString::number(seconds / minute) + QStringLiteral(" мин");
    if (seconds < day) return pair(seconds / hour, "ч", seconds % hour / minute, "мин");
    return pair(seconds / day, "дн", seconds % day / hour, "ч");
}

}  // namespace velmora::cli
