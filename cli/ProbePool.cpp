#include "ProbePool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace velmora::cli {

namespace {

struct Job {
    qint64 sequence;
    QString url;
};

class Pool {
  public:
    Pool(const ProbeRun& run) : run_(run), results_(static_cast<size_t>(run.window)) {}

    ~Pool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for (std::thread& worker : workers_) worker.join();
    }

    void run() {
        qint64 sequence = 0;
        bool sourceEnded = false;
        for (;;) {
            while (!sourceEnded && sequence < handedOn_ + run_.window) {
                std::optional<QString> url = run_.next();
                if (!url) {
                    sourceEnded = true;
                    break;
                }
                queue({sequence++, *std::move(url)});
            }
            if (handedOn_ == sequence) return;
            std::optional<ModuleProbeResult> result = take(handedOn_);
            if (!result) {
                if (run_.waiting) run_.waiting();
                result = wait(handedOn_);
            }
            run_.done(*result);
            ++handedOn_;
        }
    }

  private:
    std::optional<ModuleProbeResult>& slot(qint64 sequence) {
        return results_[static_cast<size_t>(sequence % run_.window)];
    }

    void queue(Job job) {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(job));
        // A worker for every queued job that no idle one will take: the jobs queued behind
        // silent modules must not wait for a worker that is held by one.
        while (pending_.size() > static_cast<size_t>(idle_) &&
               static_cast<int>(workers_.size()) < run_.jobs) {
            try {
                workers_.emplace_back([this] { work(); });
                ++idle_;
            } catch (const std::system_error&) {
                // The system gives no more threads: the workers there are do the work.
                if (workers_.empty()) throw;
                break;
            }
        }
        work_.notify_one();
    }

    std::optional<ModuleProbeResult> take(qint64 sequence) {
        std::lock_guard lock(mutex_);
        return std::exchange(slot(sequence), std::nullopt);
    }

    ModuleProbeResult wait(qint64 sequence) {
        std::unique_lock lock(mutex_);
        waitingFor_ = sequence;
        arrived_.wait(lock, [&] { return slot(sequence).has_value(); });
        waitingFor_ = -1;
        return *std::exchange(slot(sequence), std::nullopt);
    }

    // A worker counts as idle from its start until it takes a job, and again once it has
    // handed on the result.
    void work() {
        std::unique_ptr<HttpClient> client;
        std::unique_lock lock(mutex_);
        for (;;) {
            work_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
            if (pending_.empty()) return;  // stopping
            --idle_;
            Job job = std::move(pending_.front());
            pending_.pop_front();
            lock.unlock();
            ModuleProbeResult result = probe(client, job.url);
            lock.lock();
            slot(job.sequence) = std::move(result);
            ++idle_;
            if (job.sequence == waitingFor_) arrived_.notify_one();
        }
    }

    ModuleProbeResult probe(std::unique_ptr<HttpClient>& client, const QString& url) {
        try {
            if (!client) client = std::make_unique<HttpClient>();
            return probeModule(*client, url, run_.timeout);
        } catch (const std::exception&) {
            // Out of memory, or libcurl could not make a handle: this module's result says
            // so, the others go on.
            ModuleProbeResult r;
            r.url = url;
            r.failure = ProbeFailure::Network;
            r.cause = FailureCause::OutOfMemory;
            r.error = QStringLiteral(
                "Не удалось опросить ЛМ: программе не хватило памяти или "
                "сетевых ресурсов.");
            return r;
        }
    }

    const ProbeRun& run_;
    std::mutex mutex_;
    std::condition_variable work_;     // a job is queued, or the pool stops
    std::condition_variable arrived_;  // the result waited for has come
    std::deque<Job> pending_;
    std::vector<std::optional<ModuleProbeResult>> results_;  // a ring of `window` slots
    std::vector<std::thread> workers_;
    int idle_ = 0;
    qint64 handedOn_ = 0;  // the calling thread's only
    qint64 waitingFor_ = -1;
    bool stopping_ = false;
};

}  // namespace

void runProbes(const ProbeRun& run) {
    Pool pool(run);
    pool.run();
}

}  // namespace velmora::cli
