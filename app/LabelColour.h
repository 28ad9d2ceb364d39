#pragma once

#include <QColor>

namespace velmora {

// The blue of the edits' labels and the report's headings against the window's background:
// pure blue (0, 0, 255) where the background is light, as designed; where it is dark (a dark
// desktop theme, on which pure blue all but disappears) the least tint of that blue towards
// white that reaches a contrast of 4.5:1 (WCAG 2, normal text).
QColor labelBlue(const QColor& background);

}  // namespace velmora
