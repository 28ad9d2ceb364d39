#pragma once

#include <QString>
#include <optional>

namespace velmora::cli {

// The longest age or time the command line takes: 100 years, far beyond any real one.
inline constexpr qint64 kMaxDurationSeconds = 100LL * 366 * 24 * 3600;

// An age as the monitoring plugins write it: whole seconds, or a whole number with "s", "m",
// "h" or "d" ("90", "90s", "15m", "24h", "3d"), from 0 to kMaxDurationSeconds. Nothing for
// anything else (a sign, a fraction, a blank, another unit).
std::optional<qint64> parseDuration(const QString& text);

// A whole decimal number from `min` to `max` (a count, seconds); nothing for anything else.
std::optional<qint64> parseWholeNumber(const QString& text, qint64 min, qint64 max);

// An age in plain Russian words, short: "40 с", "5 мин", "3 ч 20 мин", "2 дн 4 ч".
QString ageText(qint64 seconds);

}  // namespace velmora::cli
