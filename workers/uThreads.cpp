#include "uThreads.h"

namespace velmora {

TThreadPause* PauseThread = nullptr;

void TThreadPause::Execute() { msleep(100); }

}  // namespace velmora
