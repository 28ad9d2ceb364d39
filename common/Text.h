#pragma once

#include <QByteArray>
#include <QString>

namespace velmora {

// Removes every leading and trailing character whose code is U+0020 or below.
// Unlike QString::trimmed(), it keeps no-break spaces and drops control characters.
QString trimmedText(const QString& text);

// The name of the system's ANSI code page: GetACP() on Windows, Windows-1251 elsewhere.
QByteArray ansiCodePageName();

// Decodes bytes in the system's ANSI code page.
QString decodeAnsi(const QByteArray& bytes);

// Encodes text in the system's ANSI code page; characters it lacks become '?'.
QByteArray encodeAnsi(const QString& text);

}  // namespace velmora
