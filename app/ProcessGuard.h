#pragma once

namespace velmora {

// Keeps the process's memory, where the token and password live while the window is open,
// out of core dumps and out of reach of the user's other processes (Linux: not dumpable,
// which also refuses ptrace to them; Windows: crash reports without the heap).
void keepMemoryPrivate();

// Writes UTF-8 text for a person at a console: on Windows a program of the GUI subsystem
// has none of its own, so it writes to the console it was started from, as UTF-16, or into
// standard output where that is redirected; elsewhere standard output.
void writeConsoleText(const char* utf8);

}  // namespace velmora
