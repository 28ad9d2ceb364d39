#pragma once

#include <QByteArray>
#include <optional>

namespace velmora {

// The system's per-user data protection: only the user who protected the bytes can undo
// it. Windows: CryptProtectData/CryptUnprotectData in the user's scope, no UI. Linux: an
// XChaCha20-Poly1305 seal under a per-user key file.

// Throws SettingsError when the bytes cannot be protected (on Linux: a refused key file).
QByteArray protectForUser(const QByteArray& plain);

// Nothing when this user cannot undo the bytes. Never throws.
std::optional<QByteArray> unprotectForUser(const QByteArray& sealed);

}  // namespace velmora
