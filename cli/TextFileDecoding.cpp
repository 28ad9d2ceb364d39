#include "TextFileDecoding.h"

#include <QStringDecoder>

namespace velmora::cli {

namespace {

// The piece of `bytes` that ends on a whole character; the rest waits for the next piece.
qsizetype wholeUtf8(const QByteArray& bytes) {
    const qsizetype size = bytes.size();
    // A lead byte within the last three bytes whose sequence is not yet complete.
    for (qsizetype back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(bytes[size - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte
        const int length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return length > back ? size - back : size;
    }
    return size;
}

qsizetype wholeUtf16(const QByteArray& bytes, bool littleEndian) {
    qsizetype end = bytes.size() & ~qsizetype(1);
    if (end >= 2) {
        const auto hi = static_cast<unsigned char>(bytes[end - (littleEndian ? 1 : 2)]);
        if (hi >= 0xD8 && hi <= 0xDB) end -= 2;  // a high surrogate waits for its pair
    }
    return end;
}

}  // namespace

QString textMarkName(TextMark mark) {
    switch (mark) {
        case TextMark::Utf8:
            return QStringLiteral("UTF-8");
        case TextMark::Utf16Le:
            return QStringLiteral("UTF-16 LE");
        case TextMark::Utf16Be:
            return QStringLiteral("UTF-16 BE");
        case TextMark::None:
            break;
    }
    return QString();
}

QByteArray TextFileDecoder::feed(QByteArrayView bytes) {
    pending_.append(bytes);
    return take(false);
}

QByteArray TextFileDecoder::finish() {
    QByteArray out = take(true);
    if (!pending_.isEmpty()) {
        clean_ = false;
        pending_.clear();
    }
    return out;
}

QByteArray TextFileDecoder::take(bool atEnd) {
    if (!markKnown_) {
        // The longest mark is three bytes: a shorter start may still become one.
        if (pending_.size() < 3 && !atEnd) return QByteArray();
        if (pending_.startsWith("\xEF\xBB\xBF")) {
            mark_ = TextMark::Utf8;
            pending_.remove(0, 3);
        } else if (pending_.startsWith("\xFF\xFE")) {
            mark_ = TextMark::Utf16Le;
            pending_.remove(0, 2);
        } else if (pending_.startsWith("\xFE\xFF")) {
            mark_ = TextMark::Utf16Be;
            pending_.remove(0, 2);
        }
        markKnown_ = true;
    }
    if (mark_ == TextMark::None) return std::exchange(pending_, QByteArray());
    const bool utf8 = mark_ == TextMark::Utf8;
    const qsizetype end =
        utf8 ? wholeUtf8(pending_) : wholeUtf16(pending_, mark_ == TextMark::Utf16Le);
    if (end == 0) return QByteArray();
    // Stateless on whole characters, and a mark later in the text stays a character.
    QStringDecoder decoder(
        utf8                         ? QStringDecoder::Utf8
        : mark_ == TextMark::Utf16Le ? QStringDecoder::Utf16LE
                                     : QStringDecoder::Utf16BE,
        QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QString text = decoder.decode(QByteArrayView(pending_).first(end));
    if (decoder.hasError() || !QStringView(text).isValidUtf16()) clean_ = false;
    pending_.remove(0, end);
    return text.toUtf8();
}

DecodedTextFile decodeMarkedTextFile(const QByteArray& bytes) {
    TextFileDecoder decoder;
    QByteArray utf8 = decoder.feed(bytes);
    utf8 += decoder.finish();
    DecodedTextFile file;
    file.mark = decoder.mark();
    file.clean = decoder.clean();
    if (file.mark != TextMark::None) file.text = QString::fromUtf8(utf8);
    return file;
}

}  // namespace velmora::cli
