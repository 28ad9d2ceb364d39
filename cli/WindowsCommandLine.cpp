#include "WindowsCommandLine.h"

namespace velmora::cli {

namespace {

QString quoted(const QString& argument) {
    if (!argument.isEmpty() && !argument.contains(u' ') && !argument.contains(u'\t') &&
        !argument.contains(u'\n') && !argument.contains(u'\v') && !argument.contains(u'"'))
        return argument;
    QString out = QStringLiteral("\"");
    qsizetype backslashes = 0;
    for (const QChar c : argument) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only before a quote: then each is doubled, and the
        // quote gets one of its own.
        if (c == u'"') backslashes = 2 * backslashes + 1;
        out += QString(backslashes, u'\\');
        out += c;
        backslashes = 0;
    }
    // Before the closing quote, too.
    out += QString(2 * backslashes, u'\\');
    out += u'"';
    return out;
}

}  // namespace

QString windowsCommandLine(const QStringList& arguments) {
    QStringList parts;
    for (const QString& argument : arguments) parts << quoted(argument);
    return parts.join(u' ');
}

}  // namespace velmora::cli
