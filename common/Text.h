#pragma once

#include <QString>

namespace velmora {

// Removes every leading and trailing character whose code is U+0020 or below.
// Unlike QString::trimmed(), it keeps no-break spaces and drops control characters.
QString trimmedText(const QString& text);

// How much of a text from outside (a value in the report, a reason phrase in a message) is
// shown. No real value comes near it; a longer one (from something that is not a Local
// Module) would make a box taller than the screen or hold the window while it is laid out.
inline constexpr qsizetype kShownValueChars = 1024;

// The text as shown: cut after kShownValueChars characters (never inside a surrogate pair),
// then "…".
QString cappedForShow(const QString& text);

}  // namespace velmora
