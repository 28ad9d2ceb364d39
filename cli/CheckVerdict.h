#pragma once

#include <QString>
#include <optional>

#include "Check.h"

namespace velmora::cli {

// What check knows of a module that answered with a status object, and what it holds the
// module to.
struct CheckInput {
    std::optional<QString> status, version;
    std::optional<qint64> lastSyncMs;        // milliseconds since the epoch, as the module said
    qint64 nowMs = 0;                        // ours, at the time of the answer
    qint64 warningAge = 0, criticalAge = 0;  // seconds
};

// The plugin's state, the text after "LM <STATE> - " and the performance data about the last
// synchronisation (empty when the module has none).
struct CheckVerdict {
    PluginState state = PluginState::Unknown;
    QString text;
    QString performance;
    bool operator==(const CheckVerdict&) const = default;
};

// The verdict on one module's status answer:
//   ready: OK, WARNING past -w, CRITICAL past -c;
//   initialization: WARNING; sync_error: WARNING, CRITICAL past -c;
//   not_configured, failure: CRITICAL; any other status: UNKNOWN;
//   and a last synchronisation ahead of now (the module's clock runs ahead): at least WARNING.
CheckVerdict checkVerdict(const CheckInput& input);

// Text in the plugin's line: one line, visible characters only, and never the "|" that
// starts the performance data.
QString pluginText(const QString& text);

}  // namespace velmora::cli
