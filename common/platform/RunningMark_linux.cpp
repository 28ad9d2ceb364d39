#include "platform/RunningMark.h"

namespace velmora {

// Debian's packages replace files by rename: a running program keeps its own.
void holdRunningMark() {}

}  // namespace velmora
