#pragma once

#include <QString>
#include <functional>
#include <optional>

namespace velmora::cli {

enum class Stream { Out, Err };

// Writes text as UTF-8 (on a Windows console as UTF-16, so that it shows the Cyrillic; on
// Windows, redirected to a file or a pipe, in the console's code page, see below).
// Standard output is buffered until flushed or the program ends; standard error is not.
// A write that fails (a full disk, a closed pipe) is remembered for outputFailed().
void writeText(Stream stream, const QString& text);
void flushOut();

// Standard output carries a format that is UTF-8 by its own rules (JSON): UTF-8 wherever it
// goes. Other text redirected on Windows follows the console's code page, as cmd's type and
// find and PowerShell decode what a console program writes (UTF-8 when there is no console).
void writeOutputAsUtf8();

#ifdef _WIN32
// A Windows service has no console and no standard handles: from now on both streams go to
// `sink` (the service's log), called under a lock; false means the write failed.
void sendOutputTo(std::function<bool(const QString&)> sink);
#endif

// Standard output is flushed, and some write to it or to standard error has failed since the
// program started: what was meant to be read may be missing, so no command may end in
// success. A closed pipe counts too (SIGPIPE is ignored, see ignoreBrokenPipe).
bool outputFailed();
bool outputFailed(Stream stream);

// A write to a pipe that nobody reads fails with an error instead of ending the process
// without a word (Linux; Windows has no such signal).
void ignoreBrokenPipe();

// Both standard input and standard error are a terminal: a person can be asked.
bool personAtTerminal();
// Standard input is a terminal.
bool inputIsTerminal();

// Writes `prompt` on standard error and reads one line typed on standard input, without its
// line end, at most maxBytes long; when `secret`, echo is off from before the prompt (the
// terminal shows nothing of a token or password, typed however soon). Nothing at the end of
// input or for a longer line.
std::optional<QString> readInputLine(const QString& prompt, bool secret, qsizetype maxBytes);

// The part of readInputLine that reads bytes from standard input through stdio (Console.cpp).
std::optional<QString> readStdioLine(qsizetype maxBytes);

// The permission bits of a file that others than its owner may use (Linux: any of 077),
// as the octal text "0644"; nothing when only the owner may, or where the system does not
// say so in bits (Windows).
std::optional<QString> openToOthers(const QString& path);

}  // namespace velmora::cli
