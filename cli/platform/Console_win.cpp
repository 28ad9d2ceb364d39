#include <werapi.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/Console.h"

namespace velmora::cli {

namespace {

HANDLE handleOf(Stream stream) {
    return GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool isConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

// serve writes from its server thread too.
std::atomic<bool> outFailed{false}, errFailed{false};

void flushStdout() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) outFailed = true;
}

// The console's input mode from before a secret prompt, for a Ctrl+C, Ctrl+Break or a closed
// console that ends the prompt: the mode outlives the process in the console.
HANDLE promptInput = nullptr;
DWORD promptSaved = 0;

BOOL WINAPI restoreConsoleMode(DWORD) {
    SetConsoleMode(promptInput, promptSaved);
    return FALSE;  // the default handling goes on: the process ends as it would have
}

std::atomic<bool>& failedFlag(Stream stream) {
    return stream == Stream::Out ? outFailed : errFailed;
}

std::atomic<bool> outputAsUtf8{false};

// What the console's code page lacks (an OEM page has no guillemets or dashes) in the nearest
// characters it has, the rest as "?": text that reads, not mojibake.
QString withinCodePage(QString text) {
    static const std::pair<char16_t, const char*> nearest[] = {
        {u'«', "\""}, {u'»', "\""}, {u'„', "\""},  {u'“', "\""},     {u'”', "\""},
        {u'—', "-"},  {u'–', "-"},  {u'…', "..."}, {u'\u00a0', " "}, {u'�', "?"}};
    for (const auto& [from, to] : nearest) text.replace(QChar(from), QLatin1String(to));
    return text;
}

QByteArray inCodePage(UINT page, const QString& text) {
    const std::wstring wide = text.toStdWString();
    const auto convert = [page](const std::wstring& w, DWORD flags, QByteArray* out, BOOL* lossy) {
        const int size = static_cast<int>(w.size());
        const int n = WideCharToMultiByte(page, flags, w.data(), size, nullptr, 0, nullptr, lossy);
        if (n <= 0) return false;
        out->resize(n);
        return WideCharToMultiByte(page, flags, w.data(), size, out->data(), n, nullptr, lossy) ==
               n;
    };
    QByteArray bytes;
    BOOL lossy = FALSE;
    // Without the system's "best fit" first, which would make «» into <>.
    if (!convert(wide, WC_NO_BEST_FIT_CHARS, &bytes, &lossy) && !convert(wide, 0, &bytes, &lossy))
        return text.toUtf8();
    if (lossy && !convert(withinCodePage(text).toStdWString(), 0, &bytes, nullptr))
        return text.toUtf8();
    return bytes;
}

// Redirected text: the console's code page, where there is a console and it is not UTF-8.
QByteArray redirected(Stream stream, const QString& text) {
    if (stream == Stream::Out && outputAsUtf8) return text.toUtf8();
    const UINT page = GetConsoleOutputCP();
    if (page == 0 || page == CP_UTF8) return text.toUtf8();
    return inCodePage(page, text);
}

std::mutex sinkLock;
std::function<bool(const QString&)> outputSink;

}  // namespace

void sendOutputTo(std::function<bool(const QString&)> sink) {
    std::lock_guard guard(sinkLock);
    outputSink = std::move(sink);
}

void writeText(Stream stream, const QString& text) {
    {
        std::lock_guard guard(sinkLock);
        if (outputSink) {
            if (!outputSink(text)) failedFlag(stream) = true;
            return;
        }
    }
    // What standard output holds comes first, so that both in one log keep their order.
    if (stream == Stream::Err) flushStdout();
    HANDLE handle = handleOf(stream);
    if (isConsole(handle)) {
        // What stdio holds must come first.
        std::fflush(stream == Stream::Out ? stdout : stderr);
        const std::wstring wide = text.toStdWString();
        DWORD written = 0;
        if (!WriteConsoleW(handle, wide.c_str(), static_cast<DWORD>(wide.size()), &written,
                           nullptr) ||
            written != static_cast<DWORD>(wide.size()))
            failedFlag(stream) = true;
        return;
    }
    const QByteArray bytes = redirected(stream, text);
    FILE* file = stream == Stream::Out ? stdout : stderr;
    if (std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), file) !=
        static_cast<size_t>(bytes.size()))
        failedFlag(stream) = true;
    // The C runtime buffers a redirected stderr, unlike Linux's: a message of a program that
    // runs on (serve's start, its log lines) would reach the log only at the end.
    if (stream == Stream::Err && (std::fflush(stderr) != 0 || std::ferror(stderr)))
        errFailed = true;
}

void flushOut() { flushStdout(); }

void writeOutputAsUtf8() { outputAsUtf8 = true; }

bool outputFailed(Stream stream) {
    if (stream == Stream::Out) {
        flushStdout();
        return outFailed;
    }
    if (std::fflush(stderr) != 0 || std::ferror(stderr)) errFailed = true;
    return errFailed;
}

bool outputFailed() { return outputFailed(Stream::Out) | outputFailed(Stream::Err); }

void ignoreBrokenPipe() {}

bool personAtTerminal() {
    return isConsole(GetStdHandle(STD_INPUT_HANDLE)) && isConsole(handleOf(Stream::Err));
}

bool inputIsTerminal() { return isConsole(GetStdHandle(STD_INPUT_HANDLE)); }

std::optional<QString> readInputLine(const QString& prompt, bool secret, qsizetype maxBytes) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (isConsole(in)) {
        DWORD saved = 0;
        GetConsoleMode(in, &saved);
        if (secret) {
            promptInput = in;
            promptSaved = saved;
            SetConsoleCtrlHandler(restoreConsoleMode, TRUE);
            SetConsoleMode(in, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
        }
        writeText(Stream::Err, prompt);
        std::wstring line;
        bool ended = false;
        wchar_t c = 0;
        DWORD read = 0;
        while (ReadConsoleW(in, &c, 1, &read, nullptr) && read == 1) {
            if (c == L'\n') {
                ended = true;
                break;
            }
            if (static_cast<qsizetype>(line.size()) <= maxBytes) line.push_back(c);
        }
        if (secret) {
            SetConsoleMode(in, saved);
            SetConsoleCtrlHandler(restoreConsoleMode, FALSE);
            writeText(Stream::Err, QStringLiteral("\n"));
        }
        if (!line.empty() && line.back() == L'\r') line.pop_back();
        const QString text = QString::fromStdWString(line);
        if ((!ended && text.isEmpty()) || text.toUtf8().size() > maxBytes) return std::nullopt;
        return text;
    }
    writeText(Stream::Err, prompt);
    return readStdioLine(maxBytes);
}

std::optional<QString> openToOthers(const QString&) {
    // Windows keeps who may read a file in its ACL, not in mode bits.
    return std::nullopt;
}

}  // namespace velmora::cli
