#pragma once

#include <QByteArray>
#include <QString>

namespace velmora {

// The system's ANSI code page, which the settings file is written in. Windows: the code
// page GetACP() names. Elsewhere: Windows-1251, the code page of the locale this tool is
// made for, so that files saved on one installation load on any other.

// The code page's name, e.g. "windows-1251".
QByteArray ansiCodePageName();

// Decodes bytes in the ANSI code page.
QString decodeAnsi(const QByteArray& bytes);

// Encodes text in the ANSI code page; each character it lacks becomes one '?' (never 0x1A,
// which would end the file when it is read), a character beyond U+FFFF included.
QByteArray encodeAnsi(const QString& text);

}  // namespace velmora
