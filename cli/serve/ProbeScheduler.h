#pragma once

#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ModuleProbe.h"

namespace velmora::cli::serve {

using Clock = std::chrono::steady_clock;

// The exporter's probes: at most `maxProbes` at a time, each on a worker thread with an
// HttpClient of its own (kept for its next probe); the others wait their turn in arrival
// order. A worker starts only when there is work and none is idle.
class ProbeScheduler {
  public:
    struct Job {
        QString url;
        Clock::time_point deadline;  // the probe's time-out ends there
        // Called by the worker before it asks the module: false when the job is no longer
        // wanted (its answer has gone out meanwhile), and it is dropped.
        std::function<bool()> claim;
        // The result, on the worker's thread.
        std::function<void(ModuleProbeResult)> done;
        // The request the job is for; cancel() drops its jobs that wait.
        const void* owner = nullptr;
    };

    explicit ProbeScheduler(int maxProbes);
    // Cancels the probes under way and waits for the workers.
    ~ProbeScheduler();
    ProbeScheduler(const ProbeScheduler&) = delete;
    ProbeScheduler& operator=(const ProbeScheduler&) = delete;

    void submit(Job job);
    void submit(std::vector<Job> jobs);
    // Drops the waiting jobs of `owner` at once (their answer is no longer wanted); its
    // probes under way finish on their own.
    void cancel(const void* owner);

    int maxProbes() const { return maxProbes_; }
    int running() const { return running_.load(); }
    int waiting() const;

  private:
    struct Worker;
    void startWorkerIfNeeded();  // under lock_
    void work(Worker& self);

    const int maxProbes_;
    mutable std::mutex lock_;
    std::condition_variable queued_;
    std::deque<Job> jobs_;
    std::vector<std::unique_ptr<Worker>> workers_;
    int idle_ = 0;
    bool stopping_ = false;
    std::atomic<bool> cancelled_{false};
    std::atomic<int> running_{0};
};

}  // namespace velmora::cli::serve
