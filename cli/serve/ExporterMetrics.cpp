/*
 * Counts probe outcomes and durations as they are reported and renders them, together with the
 * current load and process figures, as metric families. Outcome counts are atomics raised without
 * a lock, while the buckets, count and sum of the histogram change together under one mutex. The
 * two are fed by separate calls, count() and observe(), so their totals need not agree. write()
 * takes the load from its caller, reads the process figures itself and changes none of the
 * counters.
 */
#include "ExporterMetrics.h"

#include <QDateTime>

#include "VelmoraVersion.h"
#include "serve/platform/Process.h"

namespace velmora::cli::serve {

namespace {

// A negative value stands for an unknown figure and drops the whole family, so no HELP and TYPE
// lines appear without a sample. Zero is a real value and is written.
void gauge(Exposition& out, const char* name, const char* help, double value,
           const char* type = "gauge") {
    if (value < 0) return;  // not known here
    out.family(name, type, help);
    out.sample(name, {}, value);
}

}  // namespace

const char* outcomeName(ProbeOutcome outcome) {
    switch (outcome) {
        case ProbeOutcome::Success:
            return "success";
        case ProbeOutcome::Failure:
            return "failure";
        case ProbeOutcome::Timeout:
            return "timeout";
        case ProbeOutcome::Busy:
            return "busy";
        case ProbeOutcome::Invalid:
            break;
    }
    // Reached for Invalid and also for a number outside the enum, so the result is never null.
    return "invalid";
}

ExporterMetrics::ExporterMetrics()
    : startTime_(static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0) {}

void ExporterMetrics::count(ProbeOutcome outcome) {
    // The enumerator is the array index: ProbeOutcome must run from 0 without gaps and
    // kProbeOutcomes must match its length.
    ++outcomes_[static_cast<std::size_t>(outcome)];
}

void ExporterMetrics::observe(std::chrono::milliseconds duration) {
    const double seconds = static_cast<double>(duration.count()) / 1000.0;
    std::lock_guard guard(lock_);
    // Buckets are cumulative, as the histogram type requires: 0.3 s raises the buckets from 0.5 to
    // 60, seven in all, and 90 s raises none and shows only in observed_.
    for (std::size_t i = 0; i < kBuckets.size(); ++i)
        if (seconds <= kBuckets[i]) ++buckets_[i];
    ++observed_;
    sum_ += seconds;
}

void ExporterMetrics::write(Exposition& out, const Load& load) const {
    out.family("velmora_exporter_build_info", "gauge", "The exporter's version.");
    out.sample("velmora_exporter_build_info", {{"version", QStringLiteral(VELMORA_VERSION)}}, 1);

    out.family("velmora_exporter_probes_total", "counter",
               "Probes answered, by outcome: success (a status arrived), failure (none did), "
               "timeout (the time-out ended the probe), busy (no free probe within the time-out, "
               "503), invalid (a refused request, 400).");
    // Outcomes that have not happened yet are written as 0, so each series exists from the first
    // scrape.
    for (std::size_t i = 0; i < kProbeOutcomes; ++i)
        out.sample("velmora_exporter_probes_total",
                   {{"outcome", QString::fromLatin1(outcomeName(static_cast<ProbeOutcome>(i)))}},
                   static_cast<double>(outcomes_[i].load()));

    {
        // Held for the whole family, so a concurrent observe() cannot make the +Inf bucket differ
        // from the count.
        std::lock_guard guard(lock_);
        const char* name = "velmora_exporter_probe_duration_seconds";
        out.family(name, "histogram", "How long the probes that asked a module took, in seconds.");
        for (std::size_t i = 0; i < kBuckets.size(); ++i)
            out.sample("velmora_exporter_probe_duration_seconds_bucket",
                       {{"le", QString::fromStdString(sampleValue(kBuckets[i]))}},
                       static_cast<double>(buckets_[i]));
        // The +Inf bucket holds every observation, so it is observed_ itself and needs no array
        // element.
        out.sample("velmora_exporter_probe_duration_seconds_bucket",
                   {{"le", QStringLiteral("+Inf")}}, static_cast<double>(observed_));
        out.sample("velmora_exporter_probe_duration_seconds_sum", {}, sum_);
        out.sample("velmora_exporter_probe_duration_seconds_count", {},
                   static_cast<double>(observed_));
    }

    gauge(out, "velmora_exporter_max_probes", "The most probes at a time (--max-probes).",
          load.maxProbes);
    gauge(out, "velmora_exporter_probes_running", "Probes asking a module now.", load.running);
    gauge(out, "velmora_exporter_probes_waiting", "Probes waiting for a free one.", load.waiting);

    const ProcessFigures f = processFigures();
    gauge(out, "process_cpu_seconds_total", "User and system CPU time spent, in seconds.",
          f.cpuSeconds, "counter");
    gauge(out, "process_resident_memory_bytes", "Resident memory size in bytes.", f.residentBytes);
    gauge(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", f.virtualBytes);
    gauge(out, "process_open_fds", "Number of open file descriptors.", f.openFds);
    gauge(out, "process_max_fds", "Maximum number of open file descriptors.", f.maxFds);
    gauge(out, "process_start_time_seconds",
          "Start time of the process since the epoch, in seconds.", startTime_);
}

}  // namespace velmora::cli::serve
