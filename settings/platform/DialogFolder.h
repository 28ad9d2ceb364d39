#pragma once

#include <QString>

namespace velmora {

// The folder the settings file dialogs open in while no file has been chosen in them: the
// folder of the program for a copy the user owns (an unpacked zip, a build folder), and the
// user's Documents folder for an installed one (under a system folder such as /usr or
// Program Files) or one in a folder the user cannot write.
QString settingsDialogFolder();

// The same for a program in programFolder.
QString settingsDialogFolderFor(const QString& programFolder);

}  // namespace velmora
