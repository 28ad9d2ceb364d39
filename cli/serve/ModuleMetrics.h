#pragma once

#include <QString>
#include <vector>

#include "Exposition.h"
#include "ModuleProbe.h"

namespace velmora::cli::serve {

// The five states a module reports, as the label values of velmora_lm_status.
inline constexpr const char* kModuleStates[] = {"not_configured", "initialization", "ready",
                                                "sync_error", "failure"};

// One module's probe as the exposition shows it.
struct ModuleSeries {
    QString target;  // the target label on /metrics; not written on /probe
    const ModuleProbeResult* result;
};

// The module families (velmora_lm_up, velmora_probe_failure_info, velmora_lm_status,
// velmora_lm_last_sync_timestamp_seconds, velmora_lm_info, velmora_probe_duration_seconds) for
// every module, each family once with every module's samples, a target label on each when
// `withTarget`. A module that gave no status has only up (0), its failure's cause and the
// duration; a status outside the five makes no state 1 and
// shows in info's status_raw.
void writeModuleFamilies(Exposition& out, const std::vector<ModuleSeries>& modules,
                         bool withTarget);

}  // namespace velmora::cli::serve
