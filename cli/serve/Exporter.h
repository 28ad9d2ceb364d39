#pragma once

#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ExporterMetrics.h"
#include "HttpServer.h"
#include "ProbeScheduler.h"

namespace velmora::cli::serve {

// A target longer than this names no module (the hosts file's line cap is far above any URL
// too): 400.
inline constexpr std::size_t kMaxTargetBytes = 2048;
// The part of the scraper's own time-out left for the answer to travel: at most this, and a
// quarter of a short time-out.
inline constexpr std::chrono::milliseconds kScrapeMargin{500};

struct ExporterSettings {
    std::chrono::milliseconds timeout{10'000};
    int maxProbes = 64;
    std::vector<QString> targets;  // --targets: probed on every /metrics
    // One line per probe on standard error (the time, target, outcome and duration).
    std::function<void(const QString&)> log;
};

// The time a probe has: `timeout`, or less when the scraper's
// X-Prometheus-Scrape-Timeout-Seconds (seconds, a fraction allowed) minus the margin is less.
// A header that is not a positive number is ignored.
std::chrono::milliseconds probeBudget(std::chrono::milliseconds timeout,
                                      const std::string* scrapeTimeoutHeader);

// Why a /probe request names no module it will ask, or nothing.
std::optional<QString> targetProblem(const std::vector<std::string>& targets);

// velmora-cli serve's answers, served by the project's HTTP server layer:
//   GET /probe?target=URL  one module's families;
//   GET /metrics           the exporter's own metrics, and every --targets module's families
//                          with a target label;
//   GET /                  a short page that names the two.
class Exporter {
  public:
    explicit Exporter(ExporterSettings settings);
    ~Exporter();
    Exporter(const Exporter&) = delete;
    Exporter& operator=(const Exporter&) = delete;

    httpserver::Handlers handlers();
    // What the exporter asks of the server: room for many scrapers and a flood besides, and
    // a quarter of it that one address cannot take.
    static httpserver::Limits serverLimits();

  private:
    struct ProbeExchange;
    struct Scrape;
    void handle(const httpserver::Request& request, httpserver::Responder responder);
    void probe(const httpserver::Request& request, httpserver::Responder responder);
    void metrics(const httpserver::Request& request, httpserver::Responder responder);
    std::string modulesSoFar(const Scrape& scrape, bool count);
    void finishScrape(const std::shared_ptr<Scrape>& scrape);
    std::string ownMetrics() const;
    void logProbe(const QString& target, ProbeOutcome outcome, const ModuleProbeResult* result,
                  std::chrono::milliseconds duration) const;

    ExporterSettings settings_;
    ExporterMetrics metrics_;
    mutable std::mutex scrapeLock_;
    std::shared_ptr<Scrape> currentScrape_;  // the /metrics computation under way
    // Last: destroyed first, so that no worker reaches the members above meanwhile.
    ProbeScheduler scheduler_;
};

}  // namespace velmora::cli::serve
