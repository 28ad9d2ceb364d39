#pragma once

#include <QString>

namespace velmora {

// The per-user key: $XDG_CONFIG_HOME/velmora/protection.key ($XDG_CONFIG_HOME defaults to
// ~/.config), 32 random bytes, folder 0700, file 0600, created on first protection. A key
// file with wider permissions, another owner or the wrong size is refused.
QString protectionKeyPath();

}  // namespace velmora
