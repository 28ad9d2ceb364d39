/*
 * Clears the process's dumpable flag through prctl, ignoring a failure.
 */
#include <sys/prctl.h>

#include "platform/PrivateMemory.h"

namespace velmora {

void keepMemoryPrivate() { ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

}  // namespace velmora
