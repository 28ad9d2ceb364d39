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

// Text from outside as a terminal or a log may receive it: every C0 and C1 control but the
// line feed, DEL, and every invisible format character (bidi embeddings, overrides and
// isolates, joiners, U+2028/U+2029 and the rest of Unicode's Cf and line/paragraph
// separators) as U+FFFD, one per character. A terminal then runs no escape sequence of a
// module's, and a line reads as what it holds.
QString visibleText(const QString& text);
// A character that visibleText replaces.
bool isControlOrFormat(char32_t c);

}  // namespace velmora
