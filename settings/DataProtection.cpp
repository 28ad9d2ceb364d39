#include "DataProtection.h"

#include <QByteArray>
#include <QStringDecoder>

#include "platform/UserProtection.h"

namespace velmora {

namespace {

// The clear bytes of a secret do not outlive their use.
void wipe(QByteArray& bytes) {
    volatile char* p = bytes.data();
    for (qsizetype i = 0; i < bytes.size(); ++i) p[i] = 0;
}

}  // namespace

QString protectText(const QString& text) {
    if (text.isEmpty()) return {};
    QByteArray plain = text.toUtf8();
    QByteArray sealed;
    try {
        sealed = protectForUser(plain);
    } catch (...) {
        wipe(plain);
        throw;
    }
    wipe(plain);
    return QString::fromLatin1(sealed.toBase64());
}

std::optional<QString> unprotectText(const QString& value) {
    if (value.isEmpty()) return std::nullopt;
    for (const QChar c : value) {
        if (c.unicode() > 0x7F) return std::nullopt;
    }
    const auto decoded = QByteArray::fromBase64Encoding(
        value.toLatin1(), QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    std::optional<QByteArray> plain = unprotectForUser(decoded.decoded);
    if (!plain) return std::nullopt;
    // Keep a leading byte-order mark as a character: the text comes back as it was.
    QStringDecoder utf8(QStringDecoder::Utf8,
                        QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = utf8.decode(*plain);
    const bool valid = !utf8.hasError();
    wipe(*plain);
    if (!valid) return std::nullopt;
    return text;
}

}  // namespace velmora
