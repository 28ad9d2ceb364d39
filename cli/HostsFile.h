#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>
#include <memory>
#include <optional>

#include "TextFileDecoding.h"

namespace velmora::cli {

// A hosts line longer than this names no module; it is reported and skipped unread.
inline constexpr qsizetype kMaxHostsLineBytes = 8 * 1024;
// Past this many bytes without a line end the input is no list (a device, an endless
// stream): reading stops with an error.
inline constexpr qint64 kMaxHostsSkipBytes = 1024 * 1024;

// One line of a hosts file that names a module.
struct HostsEntry {
    qint64 line = 0;  // 1 for the first line
    QString url;      // trimmed
    // Why the line names no usable module (the window's words), or nothing.
    std::optional<QString> problem;
};

// A list of modules, one URL a line, read as a stream: only the line at hand is held, so a
// list of a million lines costs no more memory than one of ten. Blank lines and lines that
// start with "#" are skipped, and so is " #" with what follows it on a line; a file with a
// byte-order mark (UTF-8, UTF-16 LE or BE) is read in that encoding and refused when it does
// not decode cleanly; lines may end in LF or CR LF.
class HostsFile {
  public:
    // The file, or standard input for "-". Nothing, and the reason in `error`, when it is
    // missing, a folder, a device or cannot be read (a pipe is read).
    static std::unique_ptr<HostsFile> open(const QString& path, QString* error);

    // The next line that names a module, checked (see urlProblem); nothing at the end or
    // after a read error (see readError).
    std::optional<HostsEntry> next();
    // The same without the URL check: the next line that is not blank or a comment, trimmed
    // and without its comment (problem set only for a line too long).
    std::optional<HostsEntry> nextText();
    // Why reading stopped before the end, or an empty text.
    const QString& readError() const { return readError_; }

  private:
    HostsFile() = default;
    // The next line's bytes without its line end, or nothing at the end or after a read
    // error. `tooLong` when the line passed kMaxHostsLineBytes (its bytes are then dropped;
    // past kMaxHostsSkipBytes reading stops with an error). Every byte of the input passes
    // through here.
    std::optional<QByteArray> nextLine(bool* tooLong);
    bool fill();
    // The bytes read into buffer_ from `from` on, as UTF-8; false when they are not clean text.
    bool decodeRead(qsizetype from, bool atEnd);

    QFile file_;
    QByteArray buffer_;
    qsizetype position_ = 0;
    qint64 lineNumber_ = 0;
    bool atEnd_ = false;
    QString path_;
    QString readError_;
    TextFileDecoder decoder_;
};

}  // namespace velmora::cli
