#include "platform/DialogState.h"

namespace velmora {

// Qt reads its dialog settings from an INI file, and reading creates nothing.
DialogState::DialogState() = default;
DialogState::~DialogState() = default;

}  // namespace velmora
