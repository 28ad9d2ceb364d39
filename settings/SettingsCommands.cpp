#include "SettingsCommands.h"

namespace velmora {

void saveSettings(QWidget*, Dialogs&) {
    // Built by the settings file's issue.
}

void loadSettings(QWidget*, Dialogs&) {
    // Built by the settings file's issue.
}

}  // namespace velmora
