#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace velmora {

// Decodes bytes in the character set an answer's Content-Type names ("windows-1251",
// "koi8-r", ...), by the system's own charset database. Nothing when the system does not
// know the name.
std::optional<QString> decodeNamedCharset(const QByteArray& charsetName, const QByteArray& bytes);

}  // namespace velmora
