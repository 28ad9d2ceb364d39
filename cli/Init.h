#pragma once

#include <QStringList>

namespace velmora::cli {

// velmora-cli init: the window's ИНИЦИАЛИЗАЦИЯ from a script, through the same command.
// Exit codes: 0 started; 1 stopped by the module's state or a question not answered Yes;
// 2 the module could not be reached or gave no usable status; 3 (kExitUsage) a wrong command
// line, secret file or settings file; 4 the module refused the initialisation; 5 its output
// could not be written, so what it says about the initialisation may not have arrived (none
// of 0-4 would be true for certain then).
inline constexpr int kInitStarted = 0;
inline constexpr int kInitStopped = 1;
inline constexpr int kInitUnreachable = 2;
inline constexpr int kInitRefused = 4;
inline constexpr int kInitOutputLost = 5;

int runInit(const QStringList& arguments);

}  // namespace velmora::cli
