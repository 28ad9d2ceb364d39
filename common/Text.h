#pragma once

#include <QString>

namespace velmora {

// Removes every leading and trailing character whose code is U+0020 or below.
// Unlike QString::trimmed(), it keeps no-break spaces and drops control characters.
QString trimmedText(const QString& text);

}  // namespace velmora
