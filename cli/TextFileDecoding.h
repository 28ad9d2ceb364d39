#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace velmora::cli {

// How a text file says what it is: Windows editors put a byte-order mark in front (Notepad's
// "UTF-8 with BOM" and "Unicode", PowerShell 5.1's Out-File and ">"). Without one the caller
// keeps its own rule.
enum class TextMark { None, Utf8, Utf16Le, Utf16Be };

// The mark's name for messages: "UTF-8", "UTF-16 LE", "UTF-16 BE".
QString textMarkName(TextMark mark);

// Turns a file's bytes, fed in pieces of any size, into UTF-8 without the mark. A marked file
// is decoded strictly: a byte sequence its encoding does not allow, a lone surrogate or a
// piece cut off at the end makes it unclean, and the caller refuses the file. An unmarked
// file comes out byte for byte as it went in.
class TextFileDecoder {
  public:
    // The UTF-8 of what is complete so far; a character cut by the piece's end waits.
    QByteArray feed(QByteArrayView bytes);
    // The end of the file: what still waits, and unclean when something was left over.
    QByteArray finish();

    TextMark mark() const { return mark_; }
    bool clean() const { return clean_; }

  private:
    QByteArray take(bool atEnd);

    QByteArray pending_;
    TextMark mark_ = TextMark::None;
    bool markKnown_ = false;
    bool clean_ = true;
};

// A whole small file: the text after the mark, or, for an unmarked file, the bytes for the
// caller's own rule (`text` empty, `mark` None).
struct DecodedTextFile {
    TextMark mark = TextMark::None;
    bool clean = true;
    QString text;
};
DecodedTextFile decodeMarkedTextFile(const QByteArray& bytes);

}  // namespace velmora::cli
