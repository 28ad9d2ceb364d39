/*
 * Turns a list of probe results into metric families, one family at a time across all modules. A
 * first pass finds out which optional families would have a sample, and the later passes write a
 * header and then the modules' samples in list order. The results are only pointed to: each
 * pointer must be non-null and stay valid until the call returns.
 */
#include "ModuleMetrics.h"

#include "ModuleState.h"

namespace velmora::cli::serve {

namespace {

// The target goes in front of the family's own labels. It is marked whole, so labelValue() escapes
// it but does not cut it.
Labels labelsOf(const ModuleSeries& module, bool withTarget, Labels more = {}) {
    if (withTarget) more.insert(more.begin(), Label{"target", module.target, true});
    return more;
}

}  // namespace

void writeModuleFamilies(Exposition& out, const std::vector<ModuleSeries>& modules,
                         bool withTarget) {
    if (modules.empty()) return;
    // These flags decide whether a family's header is written, so none of the optional families is
    // announced when no module qualifies. A sync time counts only when its probe also succeeded.
    bool anyUp = false, allUp = true, anySync = false;
    for (const ModuleSeries& m : modules) {
        anyUp = anyUp || m.result->ok;
        allUp = allUp && m.result->ok;
        anySync = anySync || (m.result->ok && m.result->lastSync);
    }

    out.family("velmora_lm_up", "gauge",
               "1 when the Local Module answered with a status object, else 0.");
    for (const ModuleSeries& m : modules)
        out.sample("velmora_lm_up", labelsOf(m, withTarget), m.result->ok ? 1 : 0);

    if (!allUp) {
        out.family("velmora_probe_failure_info", "gauge",
                   "Why the Local Module gave no status, as a stable name in cause; only beside "
                   "velmora_lm_up 0.");
        for (const ModuleSeries& m : modules) {
            const std::optional<QString> cause = failureCauseName(*m.result);
            // A failed result without a named cause gets no sample here; up 0 and the duration
            // still report it.
            if (cause)
                out.sample("velmora_probe_failure_info",
                           labelsOf(m, withTarget, {{"cause", *cause}}), 1);
        }
    }

    if (anyUp) {
        out.family("velmora_lm_status", "gauge",
                   "The Local Module's state: 1 for the one it reports, 0 for the other four.");
        for (const ModuleSeries& m : modules) {
            if (!m.result->ok) continue;
            // An absent or unrecognised status leaves this empty, and an empty optional equals no
            // state, so every state below gets 0.
            const std::optional<ModuleState> reported =
                m.result->status ? parseModuleState(*m.result->status) : std::nullopt;
            for (const ModuleState state : kModuleStates) {
                const QString name = QString::fromLatin1(moduleStateName(state));
                out.sample("velmora_lm_status", labelsOf(m, withTarget, {{"status", name}}),
                           reported == state ? 1 : 0);
            }
        }
    }

    if (anySync) {
        out.family("velmora_lm_last_sync_timestamp_seconds", "gauge",
                   "When the Local Module last synchronised, in seconds since the epoch.");
        for (const ModuleSeries& m : modules) {
            if (!m.result->ok || !m.result->lastSync) continue;
            // The sync time is in milliseconds and the metric in seconds: 1500 becomes 1.5.
            out.sample("velmora_lm_last_sync_timestamp_seconds", labelsOf(m, withTarget),
                       static_cast<double>(*m.result->lastSync) / 1000.0);
        }
    }

    if (anyUp) {
        out.family("velmora_lm_info", "gauge",
                   "The Local Module's version, taxpayer number (INN) and status as reported.");
        for (const ModuleSeries& m : modules) {
            const ModuleProbeResult& r = *m.result;
            if (!r.ok) continue;
            // A field the module did not report becomes an empty label value, which keeps the
            // label names the same for every module.
            out.sample("velmora_lm_info",
                       labelsOf(m, withTarget,
                                {{"version", r.version.value_or(QString())},
                                 {"inn", r.inn.value_or(QString())},
                                 {"status_raw", r.status.value_or(QString())}}),
                       1);
        }
    }

    out.family("velmora_probe_duration_seconds", "gauge",
               "How long asking the Local Module for its status took, in seconds.");
    // Failed probes are included, since the time until a failure is a duration too.
    for (const ModuleSeries& m : modules)
        out.sample("velmora_probe_duration_seconds", labelsOf(m, withTarget),
                   static_cast<double>(m.result->duration.count()) / 1000.0);
}

}  // namespace velmora::cli::serve
