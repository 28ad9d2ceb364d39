#include "ProbeScheduler.h"

#include <algorithm>
#include <iterator>
#include <system_error>

namespace velmora::cli::serve {

struct ProbeScheduler::Worker {
    std::thread thread;
    // Set while the worker lives; cancel() reaches it from the destructor.
    std::atomic<HttpClient*> client{nullptr};
};

ProbeScheduler::ProbeScheduler(int maxProbes) : maxProbes_(maxProbes) {}

ProbeScheduler::~ProbeScheduler() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        cancelled_ = true;
        jobs_.clear();
        for (const auto& worker : workers_)
            if (HttpClient* client = worker->client.load()) client->cancel();
    }
    queued_.notify_all();
    for (const auto& worker : workers_) worker->thread.join();
}

int ProbeScheduler::waiting() const {
    std::lock_guard guard(lock_);
    return static_cast<int>(jobs_.size());
}

void ProbeScheduler::submit(Job job) {
    std::vector<Job> one;
    one.push_back(std::move(job));
    submit(std::move(one));
}

void ProbeScheduler::submit(std::vector<Job> jobs) {
    const std::size_t count = jobs.size();
    {
        std::lock_guard guard(lock_);
        if (stopping_) return;
        for (Job& job : jobs) {
            jobs_.push_back(std::move(job));
            startWorkerIfNeeded();
        }
    }
    // One job wakes one worker: waking every idle one for it costs more than the probe.
    if (count == 1)
        queued_.notify_one();
    else
        queued_.notify_all();
}

void ProbeScheduler::cancel(const void* owner) {
    std::deque<Job> dropped;  // their captures are released outside the lock
    {
        std::lock_guard guard(lock_);
        const auto firstDropped = std::stable_partition(
            jobs_.begin(), jobs_.end(), [owner](const Job& job) { return job.owner != owner; });
        std::move(firstDropped, jobs_.end(), std::back_inserter(dropped));
        jobs_.erase(firstDropped, jobs_.end());
    }
}

void ProbeScheduler::startWorkerIfNeeded() {
    const auto waitingJobs = static_cast<int>(jobs_.size());
    if (waitingJobs <= idle_ || static_cast<int>(workers_.size()) >= maxProbes_) return;
    auto worker = std::make_unique<Worker>();
    try {
        worker->thread = std::thread([this, w = worker.get()] { work(*w); });
    } catch (const std::system_error&) {
        // The system gives no more threads: the workers there are take the job in turn.
        if (workers_.empty()) throw;
        return;
    }
    workers_.push_back(std::move(worker));
    ++idle_;  // it counts as idle until it takes its first job
}

void ProbeScheduler::work(Worker& self) {
    std::unique_ptr<HttpClient> client;
    std::unique_lock lock(lock_);
    for (;;) {
        queued_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) break;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        --idle_;
        lock.unlock();
        if (job.claim()) {
            ++running_;
            ModuleProbeResult result;
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(job.deadline - Clock::now());
            try {
                if (!client) {
                    client = std::make_unique<HttpClient>();
                    self.client = client.get();
                    if (cancelled_) client->cancel();  // the destructor looked before
                }
                result =
                    probeModule(*client, job.url, std::max(left, std::chrono::milliseconds(1)));
            } catch (const std::exception&) {
                // No memory or no libcurl handle for this probe: it reports a failure and
                // the exporter goes on.
                result.url = job.url;
                result.failure = ProbeFailure::Network;
                result.cause = FailureCause::OutOfMemory;
            }
            --running_;
            job.done(std::move(result));
        }
        lock.lock();
        ++idle_;
        // A client cancelled at the end fails every later request.
        if (stopping_) break;
    }
    self.client = nullptr;
}

}  // namespace velmora::cli::serve
