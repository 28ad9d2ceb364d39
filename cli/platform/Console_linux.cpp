#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <QFile>
#include <cstdio>

#include "platform/Console.h"

namespace velmora::cli {

void writeText(Stream stream, const QString& text) {
    // What standard output holds comes first, so that both in one log keep their order.
    if (stream == Stream::Err) std::fflush(stdout);
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()),
                stream == Stream::Out ? stdout : stderr);
}

void flushOut() { std::fflush(stdout); }

bool personAtTerminal() { return isatty(STDIN_FILENO) && isatty(STDERR_FILENO); }

bool inputIsTerminal() { return isatty(STDIN_FILENO); }

std::optional<QString> readInputLine(const QString& prompt, bool secret, qsizetype maxBytes) {
    termios saved{};
    const bool quiet = secret && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (quiet) {
        termios noEcho = saved;
        noEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &noEcho);
    }
    writeText(Stream::Err, prompt);
    std::optional<QString> line = readStdioLine(maxBytes);
    if (quiet) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::fputc('\n', stderr);  // the line end the terminal did not echo
    }
    return line;
}

std::optional<QString> openToOthers(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
    if ((st.st_mode & 077) == 0) return std::nullopt;
    return QStringLiteral("0%1").arg(st.st_mode & 0777, 3, 8, QLatin1Char('0'));
}

}  // namespace velmora::cli
