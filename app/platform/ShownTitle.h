#pragma once

#include <QString>
#include <QWidget>

namespace velmora {

// Gives the system exactly this title for a top-level widget whose native window exists. Qt
// would put the application's name into an empty title and append it to any other one
// ("velmora — Велмора"). Where the platform offers no way (Wayland), Qt's title stays.
void showTitleAsGiven(QWidget* window, const QString& title);

}  // namespace velmora
