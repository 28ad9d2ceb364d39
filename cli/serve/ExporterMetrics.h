#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "Exposition.h"

namespace velmora::cli::serve {

// How a probe ended, as the exporter's own metrics and its log count it.
enum class ProbeOutcome {
    Success,  // a status object arrived
    Failure,  // the module could not be asked or answered something that is not a status
    Timeout,  // a time limit ended the probe (the client's, or the answer's deadline)
    Busy,     // every probe was taken for the whole time-out: 503
    Invalid,  // a request the exporter refuses: 400
};
inline constexpr std::size_t kProbeOutcomes = 5;
const char* outcomeName(ProbeOutcome outcome);

// The exporter's own metrics. Safe to count from any thread.
class ExporterMetrics {
  public:
    ExporterMetrics();

    void count(ProbeOutcome outcome);
    // A probe that asked a module, however it ended.
    void observe(std::chrono::milliseconds duration);

    struct Load {
        int maxProbes, running, waiting;
    };
    // Every family, with the probes' load and the process's figures.
    void write(Exposition& out, const Load& load) const;

  private:
    static constexpr std::array<double, 13> kBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                        1,     2.5,  5,     10,   30,  60};
    std::array<std::atomic<std::uint64_t>, kProbeOutcomes> outcomes_{};
    mutable std::mutex lock_;  // the histogram
    std::array<std::uint64_t, kBuckets.size()> buckets_{};
    std::uint64_t observed_ = 0;
    double sum_ = 0;
    double startTime_;  // seconds since the epoch
};

}  // namespace velmora::cli::serve
