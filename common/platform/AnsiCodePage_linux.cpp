#include <QStringDecoder>
#include <QStringEncoder>

#include "platform/AnsiCodePage.h"

namespace velmora {

QByteArray ansiCodePageName() { return "windows-1251"; }

QString decodeAnsi(const QByteArray& bytes) {
    QStringDecoder decoder(ansiCodePageName().constData(), QStringDecoder::Flag::Stateless);
    if (!decoder.isValid()) return QString::fromLatin1(bytes);
    return decoder.decode(bytes);
}

QByteArray encodeAnsi(const QString& text) {
    QStringEncoder encoder(ansiCodePageName().constData(), QStringEncoder::Flag::Stateless);
    if (!encoder.isValid()) return text.toLatin1();
    QByteArray bytes = encoder.encode(text);
    // ICU substitutes 0x1A (SUB) for a character the code page lacks; SUB ends a text file
    // on load, so such characters become '?' instead.
    if (!bytes.contains('\x1A')) return bytes;
    bytes.clear();
    for (qsizetype i = 0; i < text.size();) {
        const qsizetype width = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        const QString character = text.mid(i, width);
        const QByteArray encoded = encoder.encode(character);
        const bool lacking = encoded.contains('\x1A') && character != QChar(0x1A);
        bytes += lacking ? QByteArray("?") : encoded;
        i += width;
    }
    return bytes;
}

}  // namespace velmora
