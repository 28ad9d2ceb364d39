#pragma once

#include <QList>
#include <functional>

#include "Dialogs.h"
#include "SettingsFile.h"

namespace velmora {

// The Save command: writes one line per setting, in the order given, to a file the user
// chooses: the value trimmed, the token and the password in protected form. The settings
// are the settings group's labeled edits: their component names and their texts.
void saveSettings(const QList<SettingValue>& settings, Dialogs& dialogs);

// The Load command: reads a settings file the user chooses and hands each line that names a
// setting to apply, at once, before the next line is read. A line that apply cannot take
// (it throws) is skipped.
void loadSettings(Dialogs& dialogs, const std::function<void(const SettingValue&)>& apply);

}  // namespace velmora
