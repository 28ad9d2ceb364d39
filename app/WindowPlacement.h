#pragma once

#include <QRect>
#include <algorithm>

namespace velmora {

// Where a window's frame goes when it is first shown: centred in the screen's available area
// (without the task bar), then moved in as far as needed so that no edge lies outside it. A
// frame larger than the area (large fonts on a small screen) keeps its top left corner, with
// the title bar and the system menu, in the area.
inline QPoint placedWithin(const QRect& frame, const QRect& available) {
    QRect placed = frame;
    placed.moveCenter(available.center());
    const int x =
        std::max(available.left(), std::min(placed.left(), available.right() + 1 - placed.width()));
    const int y =
        std::max(available.top(), std::min(placed.top(), available.bottom() + 1 - placed.height()));
    return {x, y};
}

}  // namespace velmora
