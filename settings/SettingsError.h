#pragma once

#include <QString>
#include <stdexcept>

#include "platform/SystemError.h"

namespace velmora {

// An error of the settings commands. Its text is Russian, is shown by the default error
// display, and never holds a secret.
class SettingsError : public std::runtime_error {
  public:
    explicit SettingsError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

// The system's error code in Russian words of our own: the system's words follow the locale
// (English under LANG=C) or the language Windows was installed in.
QString systemError(SystemErrorCode code);

// "Не удалось записать/прочитать файл настроек «path»: <the system's error>".
SettingsError settingsWriteError(const QString& path, SystemErrorCode code);
SettingsError settingsReadError(const QString& path, SystemErrorCode code);

}  // namespace velmora
