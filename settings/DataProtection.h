#pragma once

#include <QString>
#include <optional>
#include <stdexcept>

namespace velmora {

// An error of the settings commands. Its text is Russian, is shown by the default error
// display, and never holds a secret.
class SettingsError : public std::runtime_error {
  public:
    explicit SettingsError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

// The per-user key: $XDG_CONFIG_HOME/velmora/protection.key ($XDG_CONFIG_HOME defaults to
// ~/.config), 32 random bytes, folder 0700, file 0600.
QString protectionKeyPath();

// The protected form of a text: empty for the empty text, otherwise Base64 of a version
// byte, a 24-byte nonce and the XChaCha20-Poly1305 ciphertext of the UTF-8 bytes with its
// tag. Creates the key on first use. Throws SettingsError when the key file cannot be made
// or is refused (wider permissions, another owner, wrong size).
QString protectText(const QString& text);

// The clear text of a value protected by this user, or nothing when this user's key
// cannot undo it: another user's or machine's value, a damaged one, plain text, no usable
// key. Never creates a key and never throws.
std::optional<QString> unprotectText(const QString& value);

}  // namespace velmora
