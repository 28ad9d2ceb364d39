#pragma once

#include <QString>

namespace velmora {

// The folder the settings file dialogs open in: the executable's folder when the user may
// write there, otherwise the user's own folder for documents (an installed program's folder
// cannot take the user's files).
QString settingsDialogFolder();

}  // namespace velmora
