#pragma once

#include <QString>
#include <QStringList>

namespace velmora::cli {

// One command line that Windows' own parsing (CommandLineToArgvW, the C runtime) splits back
// into exactly `arguments`: blanks, quotes and backslashes before a quote escaped as it
// expects. For the command line a service is registered with.
QString windowsCommandLine(const QStringList& arguments);

}  // namespace velmora::cli
