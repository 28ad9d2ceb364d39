/*
 * Reads the list of modules given by a path or by "-" and yields one checked address at a time.
 * Control runs from next() through nextText() and nextLine() to fill(), which reads a block and
 * has decodeRead() turn it into UTF-8 in place. They share buffer_ and position_: what lies before
 * position_ is used up, what lies after it is decoded text not yet handed out. open() does the
 * checks that need a path, and it must come first, since the constructor is private. When reading
 * stops early the cause stays in readError_, so a caller looks there once next() gives nothing.
 */
#include "HostsFile.h"

#include <qplatformdefs.h>

#include <QFileInfo>
#include <QRegularExpression>

#include "HostUrl.h"
#include "Text.h"
#include "TextFileDecoding.h"

namespace velmora::cli {

namespace {

// The size of one read, eight times kMaxHostsLineBytes, so one block holds many ordinary lines.
constexpr qsizetype kReadBytes = 64 * 1024;

// A marked file is decoded whole before a line is used, so that a list that turns out not to
// be text probes no module at all. Standard input cannot be read twice: there reading stops at
// the fault.
QString uncleanMarkedText(QFile& file, const QString& path) {
    // A sequential file cannot be rewound, so it would lose the bytes this check reads.
    if (file.isSequential()) return {};
    TextFileDecoder decoder;
    char buffer[16 * 1024];
    for (;;) {
        const qint64 n = file.read(buffer, sizeof buffer);
        if (n <= 0) break;
        decoder.feed(QByteArrayView(buffer, n));
        // The longest mark, that of UTF-8, has three bytes: with three read and no mark found
        // there is nothing to check, so an unmarked file costs one short read here, whatever its
        // size.
        if (decoder.mark() == TextMark::None && file.pos() >= 3) break;
        if (!decoder.clean()) break;
    }
    decoder.finish();
    // Back to the start, mark included: the object's own decoder_ has seen nothing yet and must
    // find the mark for itself.
    file.seek(0);
    if (decoder.clean()) return {};
    return QStringLiteral(
               "файл списка ЛМ «%1» помечен как текст в %2, но не читается в этой кодировке. "
               "Сохраните его в UTF-8 или UTF-16 с меткой порядка байтов.")
        .arg(cappedForShow(path), textMarkName(decoder.mark()));
}

// A character or block device (/dev/zero, a disk, NUL on Windows) never ends or is no list;
// a pipe or a socket is read like standard input.
bool isDevice(const QString& path) {
    QT_STATBUF st;
    // A path that cannot be examined counts as no device; open() then goes on to its other checks.
    // The file is not opened for this, only looked up.
    if (QT_STAT(QFile::encodeName(path).constData(), &st) != 0) return false;
    return S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode);
}

}  // namespace

std::unique_ptr<HostsFile> HostsFile::open(const QString& path, QString* error) {
    std::unique_ptr<HostsFile> hosts(new HostsFile);
    hosts->path_ = path;
    // Standard input skips the path checks and the decoding in advance; a fault in its text shows
    // up later, in decodeRead().
    if (path == QLatin1String("-")) {
        if (!hosts->file_.open(stdin, QIODevice::ReadOnly)) {
            *error = QStringLiteral("не удалось читать список ЛМ со стандартного ввода.");
            return nullptr;
        }
        return hosts;
    }
    const QFileInfo info(path);
    if (info.exists() && isDevice(path)) {
        *error = QStringLiteral("«%1» — устройство, а не файл списка ЛМ.").arg(cappedForShow(path));
        return nullptr;
    }
    if (!info.exists()) {
        *error = QStringLiteral("файл списка ЛМ «%1» не найден.").arg(cappedForShow(path));
        return nullptr;
    }
    // Asked before the open, so that a folder gets its own words and not those about rights or a
    // busy file.
    if (info.isDir()) {
        *error = QStringLiteral("«%1» — папка, а не файл списка ЛМ.").arg(cappedForShow(path));
        return nullptr;
    }
    hosts->file_.setFileName(path);
    if (!hosts->file_.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral(
                     "файл списка ЛМ «%1» не удалось открыть: нет прав на чтение или "
                     "файл занят.")
                     .arg(cappedForShow(path));
        return nullptr;
    }
    if (const QString unclean = uncleanMarkedText(hosts->file_, path); !unclean.isEmpty()) {
        *error = unclean;
        return nullptr;
    }
    return hosts;
}

bool HostsFile::fill() {
    if (atEnd_) return false;
    // Drops the lines already handed out and moves the unfinished one to the front. This keeps the
    // buffer from growing with the file, and any offset into buffer_ taken before this call is
    // void after it.
    buffer_.remove(0, position_);
    position_ = 0;
    const qsizetype kept = buffer_.size();
    buffer_.resize(kept + kReadBytes);
    const qint64 n = file_.read(buffer_.data() + kept, kReadBytes);
    // Cuts the buffer back to what was really read. With 100 bytes kept and 40 read it goes from
    // 65636 to 140; on an error (n is -1) it returns to 100.
    buffer_.resize(kept + std::max<qint64>(n, 0));
    if (n < 0) {
        readError_ = QStringLiteral("Чтение списка ЛМ «%1» прервалось: ошибка чтения.")
                         .arg(cappedForShow(path_));
    }
    // A file from a Windows editor: its lines in UTF-8 from here on.
    if (!decodeRead(kept, n <= 0)) return false;
    if (n <= 0) atEnd_ = true;
    // At the end the decoder may still give out bytes it held back. They count as progress, so
    // nextLine() searches once more; the call after that returns false through atEnd_.
    return n > 0 || buffer_.size() > kept;
}

bool HostsFile::decodeRead(qsizetype from, bool atEnd) {
    // Only the new bytes are decoded: those before `from` are UTF-8 already and would be spoilt by
    // a second pass. The decoder keeps its state between blocks, so a character may be split
    // across two reads.
    QByteArray piece = decoder_.feed(QByteArrayView(buffer_).sliced(from));
    if (atEnd) piece += decoder_.finish();
    buffer_.resize(from);
    buffer_ += piece;
    if (decoder_.clean()) return true;
    readError_ = QStringLiteral(
                     "Чтение списка ЛМ «%1» остановлено: файл помечен как текст в %2, но не "
                     "читается в этой кодировке.")
                     .arg(cappedForShow(path_), textMarkName(decoder_.mark()));
    // Nothing of the faulty text is handed out, not even the unfinished line kept from the block
    // before.
    buffer_.clear();
    position_ = 0;
    atEnd_ = true;
    return false;
}

std::optional<QByteArray> HostsFile::nextLine(bool* tooLong) {
    *tooLong = false;
    qint64 skipped = 0;
    for (;;) {
        const qsizetype end = buffer_.indexOf('\n', position_);
        if (end >= 0) {
            QByteArray line = buffer_.mid(position_, end - position_);
            position_ = end + 1;
            ++lineNumber_;
            // What was found up to this line end is only the tail of a line whose beginning was
            // dropped; it must not pass for an address.
            if (*tooLong) line.clear();
            if (line.endsWith('\r')) line.chop(1);
            return line;
        }
        if (buffer_.size() - position_ > kMaxHostsLineBytes) {
            // Too long to name a module: dropped as it comes, to the line's end.
            *tooLong = true;
            skipped += buffer_.size() - position_;
            position_ = buffer_.size();
            if (skipped > kMaxHostsSkipBytes) {
                readError_ = QStringLiteral(
                                 "Чтение списка ЛМ «%1» остановлено: в строке %2 больше %3 "
                                 "байт без конца строки, это не список адресов.")
                                 .arg(cappedForShow(path_))
                                 .arg(lineNumber_ + 1)
                                 .arg(kMaxHostsSkipBytes);
                atEnd_ = true;
                buffer_.clear();
                position_ = 0;
                return std::nullopt;
            }
        }
        if (!fill()) {
            // A list that ends in a line end gives no extra empty line. A last line that was
            // dropped for its length still comes back, empty and with tooLong set, so that it is
            // reported.
            if (position_ == buffer_.size() && !*tooLong) return std::nullopt;
            // The last line, without a line end.
            QByteArray line = *tooLong ? QByteArray() : buffer_.mid(position_);
            position_ = buffer_.size();
            ++lineNumber_;
            return line;
        }
    }
}

std::optional<HostsEntry> HostsFile::next() {
    std::optional<HostsEntry> entry = nextText();
    // A problem set by nextText() is kept: the url is empty then, and urlProblem would report a
    // missing host instead of a line too long.
    if (entry && !entry->problem) entry->problem = urlProblem(entry->url);
    return entry;
}

std::optional<HostsEntry> HostsFile::nextText() {
    for (;;) {
        bool tooLong = false;
        std::optional<QByteArray> bytes = nextLine(&tooLong);
        if (!bytes) return std::nullopt;
        if (lineNumber_ == 1 && bytes->startsWith("\xEF\xBB\xBF")) bytes->remove(0, 3);
        HostsEntry entry;
        entry.line = lineNumber_;
        if (tooLong) {
            entry.problem = QStringLiteral("строка длиннее %1 байт.").arg(kMaxHostsLineBytes);
            return entry;
        }
        entry.url = trimmedText(QString::fromUtf8(*bytes));
        // Skipped lines have been counted by nextLine(), so entry.line matches the numbering an
        // editor shows.
        if (entry.url.isEmpty() || entry.url.startsWith(u'#')) continue;
        // A comment after the address; a "#" right after it stays, and urlProblem names it.
        static const QRegularExpression comment(QStringLiteral("[ \\t]#"));
        if (const qsizetype at = entry.url.indexOf(comment); at > 0)
            entry.url = trimmedText(entry.url.left(at));
        return entry;
    }
}

}  // namespace velmora::cli
