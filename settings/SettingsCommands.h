#pragma once

#include <QWidget>

#include "Dialogs.h"

namespace velmora {

// The Save command: writes the labeled edits of the settings group to a file the user
// chooses, the token and the password in protected form.
void saveSettings(QWidget* group, Dialogs& dialogs);

// The Load command: reads a settings file the user chooses into the labeled edits.
void loadSettings(QWidget* group, Dialogs& dialogs);

}  // namespace velmora
