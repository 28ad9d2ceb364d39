#include "Duration.h"

#include <utility>

namespace velmora::cli {

std::optional<qint64> parseWholeNumber(const QString& text, qint64 min, qint64 max) {
    if (text.isEmpty() || text.size() > 18) return std::nullopt;
    qint64 value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9') return std::nullopt;
        value = value * 10 + (c.unicode() - u'0');
    }
    if (value < min || value > max) return std::nullopt;
    return value;
}

std::optional<qint64> parseDuration(const QString& text) {
    static const std::pair<char16_t, qint64> units[] = {
        {u's', 1}, {u'm', 60}, {u'h', 3600}, {u'd', 24 * 3600}};
    QString digits = text;
    qint64 unit = 1;
    for (const auto& [suffix, seconds] : units) {
        if (text.endsWith(QChar(suffix))) {
            digits.chop(1);
            unit = seconds;
            break;
        }
    }
    const std::optional<qint64> count = parseWholeNumber(digits, 0, kMaxDurationSeconds / unit);
    if (!count) return std::nullopt;
    return *count * unit;
}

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
