#include <QStringDecoder>

#include "platform/CharsetDecoder.h"

namespace velmora {

// Qt on Linux is built with ICU, which knows every charset name an answer may carry.
std::optional<QString> decodeNamedCharset(const QByteArray& charsetName, const QByteArray& bytes) {
    QStringDecoder decoder(charsetName.constData(), QStringDecoder::Flag::Stateless);
    if (!decoder.isValid()) return std::nullopt;
    return decoder.decode(bytes);
}

}  // namespace velmora
