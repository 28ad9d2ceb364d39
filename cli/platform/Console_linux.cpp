#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <QFile>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iterator>

#include "platform/Console.h"

namespace velmora::cli {

namespace {

// serve writes from its server thread too.
std::atomic<bool> outFailed{false}, errFailed{false};

void flushStdout() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) outFailed = true;
}

}  // namespace

void writeText(Stream stream, const QString& text) {
    // What standard output holds comes first, so that both in one log keep their order.
    if (stream == Stream::Err) flushStdout();
    const QByteArray bytes = text.toUtf8();
    FILE* file = stream == Stream::Out ? stdout : stderr;
    const size_t written =
        std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), file);
    if (written != static_cast<size_t>(bytes.size()) || std::ferror(file))
        (stream == Stream::Out ? outFailed : errFailed) = true;
}

void flushOut() { flushStdout(); }

bool outputFailed(Stream stream) {
    if (stream == Stream::Out) {
        flushStdout();
        return outFailed;
    }
    if (std::fflush(stderr) != 0 || std::ferror(stderr)) errFailed = true;
    return errFailed;
}

bool outputFailed() { return outputFailed(Stream::Out) | outputFailed(Stream::Err); }

// Linux has no code page apart from the locale's, which is UTF-8 throughout.
void writeOutputAsUtf8() {}

void ignoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

bool personAtTerminal() { return isatty(STDIN_FILENO) && isatty(STDERR_FILENO); }

bool inputIsTerminal() { return isatty(STDIN_FILENO); }

namespace {

// The terminal's modes from before a secret prompt, for a signal that ends the prompt.
termios promptSaved{};
constexpr int kPromptSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// Gives the terminal back, then lets the signal end the process as it would have: the shell
// sees the usual code for it. Only async-signal-safe calls.
extern "C" void restoreTerminalAndReraise(int signal) {
    const int saved = errno;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &promptSaved);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);  // blocked while this handler runs, delivered as it returns
    errno = saved;
}

// Catches the signals that can end a prompt while echo is off, for as long as it lives.
class PromptSignals {
  public:
    PromptSignals() {
        struct sigaction restore {};
        restore.sa_handler = restoreTerminalAndReraise;
        sigemptyset(&restore.sa_mask);
        for (const int signal : kPromptSignals) sigaddset(&restore.sa_mask, signal);
        for (std::size_t i = 0; i < std::size(kPromptSignals); ++i)
            ::sigaction(kPromptSignals[i], &restore, &previous_[i]);
    }
    ~PromptSignals() {
        for (std::size_t i = 0; i < std::size(kPromptSignals); ++i)
            ::sigaction(kPromptSignals[i], &previous_[i], nullptr);
    }
    PromptSignals(const PromptSignals&) = delete;
    PromptSignals& operator=(const PromptSignals&) = delete;

  private:
    struct sigaction previous_[std::size(kPromptSignals)]{};
};

}  // namespace

std::optional<QString> readInputLine(const QString& prompt, bool secret, qsizetype maxBytes) {
    termios saved{};
    const bool quiet = secret && tcgetattr(STDIN_FILENO, &saved) == 0;
    std::optional<PromptSignals> promptSignals;
    if (quiet) {
        promptSaved = saved;
        promptSignals.emplace();
        termios noEcho = saved;
        noEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &noEcho);
    }
    writeText(Stream::Err, prompt);
    // The end of input on a terminal that has gone (read fails) ends the line too, and the
    // modes are set back below all the same.
    std::optional<QString> line = readStdioLine(maxBytes);
    if (quiet) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        promptSignals.reset();
        writeText(Stream::Err, QStringLiteral("\n"));  // the line end the terminal did not echo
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
