#pragma once

#include "platform/PrivateMemory.h"  // keepMemoryPrivate(), which main calls first

namespace velmora {

// Writes UTF-8 text for a person at a console: on Windows a program of the GUI subsystem
// has none of its own, so it writes to the console it was started from, as UTF-16, or into
// standard output where that is redirected; elsewhere standard output.
void writeConsoleText(const char* utf8);

}  // namespace velmora
