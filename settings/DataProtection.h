#pragma once

#include <QString>
#include <optional>

#include "SettingsError.h"

namespace velmora {

// The protected form of a text: empty for the empty text, otherwise Base64 of what the
// system's per-user data protection makes of the text's UTF-8 bytes. Throws SettingsError
// when the protection fails.
QString protectText(const QString& text);

// The clear text of a value protected by this user, or nothing when this user cannot undo
// it: another user's or machine's value, a damaged one, plain text, bytes that are not
// UTF-8. Never throws.
std::optional<QString> unprotectText(const QString& value);

}  // namespace velmora
