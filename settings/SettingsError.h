#pragma once

#include <QString>
#include <stdexcept>

namespace velmora {

// An error of the settings commands. Its text is Russian, is shown by the default error
// display, and never holds a secret.
class SettingsError : public std::runtime_error {
  public:
    explicit SettingsError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

}  // namespace velmora
