#pragma once

#include <QString>
#include <optional>

namespace velmora::cli {

// The longest age or time the command line takes: 100 years, far beyond any real one.
inline constexpr qint64 kMaxDurationSeconds = 100LL * 366 * 24 * 3600;

// An age as monitoring admins write it: whole seconds on their own ("90"), or one or more
// numbers each with a unit "s", "m", "h" or "d" in either case, a number with a decimal
// fraction too ("90s", "15m", "1.5h", "1d12h", "24H"), rounded to whole seconds, from 0 to
// kMaxDurationSeconds. Nothing for anything else (a sign, a blank, another unit, a unit
// without a number, a bare number after a unit).
std::optional<qint64> parseDuration(const QString& text);

// A whole decimal number from `min` to `max` (a count, seconds); nothing for anything else.
std::optional<qint64> parseWholeNumber(const QString& text, qint64 min, qint64 max);

// An age in plain Russian words, short: "40 с", "5 мин", "3 ч 20 мин", "2 дн 4 ч".
QString ageText(qint64 seconds);

}  // namespace velmora::cli
