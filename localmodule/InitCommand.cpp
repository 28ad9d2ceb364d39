#include "InitCommand.h"

namespace velmora {

void runInitCommand(const InitCommandContext&) {
    // Built by the Initialisation command's issue.
}

}  // namespace velmora
