#pragma once

#include <QString>

namespace velmora::cli {

// A value from outside (a module's answer, a typed argument) as one line of a terminal or a
// monitoring system shows it: cut like the window's report values (cappedForShow), every
// control character (an escape sequence's start, a line break) and invisible format
// character as U+FFFD (visibleText).
QString shownValue(const QString& text);

// A text of several lines (the window's messages) as one line: each line break a blank, the
// blanks at the lines' ends dropped.
QString oneLine(const QString& text);

}  // namespace velmora::cli
