/*
 * Serves the exporter's pages: handle() routes a request to probe() for one module, to metrics()
 * for every configured one, or to a fixed page. Both hand jobs to scheduler_, and an answer can
 * then come from a job's result or from the request's deadline, while the connection may also go
 * first. A stage or a finished flag, changed under ex->lock or scrapeLock_, settles which of these
 * wins. Requests for /metrics that arrive during a scrape join it instead of probing again. The
 * deadline and gone callbacks are registered before the jobs are submitted, because a job may
 * finish on another thread at once.
 */
#include "Exporter.h"

#include <QDateTime>
#include <QTimeZone>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "HostUrl.h"
#include "ModuleMetrics.h"
#include "ShownValue.h"
#include "TargetRule.h"
#include "Text.h"

namespace velmora::cli::serve {

namespace {

using httpserver::Request;
using httpserver::Responder;
using httpserver::Response;
using std::chrono::milliseconds;

constexpr char kPlainText[] = "text/plain; charset=utf-8";

// The texts are Russian, so they go out as UTF-8, with a line end added for terminal clients.
Response plain(int status, const QString& text) {
    return Response{status, kPlainText, (text + u'\n').toUtf8().toStdString(), {}, false};
}

Response exposition(std::string body) {
    return Response{200, kExpositionContentType, std::move(body), {}, false};
}

milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// What the answer says of a module whose probe the time-out ended.
ModuleProbeResult timedOut(const QString& url, milliseconds budget) {
    ModuleProbeResult r;
    r.url = url;
    r.failure = ProbeFailure::Network;
    r.cause = FailureCause::TimedOut;
    // No measured time exists for a probe that gave no result, so the whole budget is reported.
    r.duration = budget;
    return r;
}

// A probe that a time limit ended, the client's own or the answer's deadline, is a time-out.
ProbeOutcome outcomeOf(const ModuleProbeResult& r) {
    // The cause is read only for a failed probe; a success counts as one whatever its cause field
    // holds.
    if (r.ok) return ProbeOutcome::Success;
    return r.cause == FailureCause::TimedOut ? ProbeOutcome::Timeout : ProbeOutcome::Failure;
}

QString busyText(int maxProbes) {
    return QStringLiteral(
               "Все %1 опросов экспортёра заняты, и ни один не освободился за время ожидания. "
               "Увеличьте --max-probes или интервал опроса.")
        .arg(maxProbes);
}

}  // namespace

// With a timeout of 10000 ms, a header of "5" allows 5000 ms and gives 4500 after the 500 ms
// margin; "1" allows 1000 ms, a quarter of which is 250, and gives 750.
milliseconds probeBudget(milliseconds timeout, const std::string* scrapeTimeoutHeader) {
    if (!scrapeTimeoutHeader || scrapeTimeoutHeader->empty()) return timeout;
    // Not strtod: under a Russian locale (Qt sets the user's) it wants "0,5" and stops at ".".
    const std::string& text = *scrapeTimeoutHeader;
    double seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The whole text must be a number, so "5s" is ignored; from_chars also reads "inf" and "nan",
    // which the finite test turns away.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
        seconds <= 0)
        return timeout;
    // Compared as doubles before the cast below, since a huge value such as 1e300 does not fit a
    // long long.
    if (seconds * 1000 >= static_cast<double>(timeout.count()) + kScrapeMargin.count())
        return timeout;
    const auto allowed = milliseconds(static_cast<long long>(seconds * 1000));
    const milliseconds budget = allowed - std::min(kScrapeMargin, allowed / 4);
    // A tiny header still leaves 1 ms, and the result never passes the timeout: with 1000 ms and
    // "1.375", 1375 minus 343 is 1032, cut to 1000.
    return std::clamp(budget, milliseconds(1), timeout);
}

// The first problem found is the one reported, and the later checks rely on the earlier ones:
// front() needs a non-empty list.
std::optional<QString> targetProblem(const std::vector<std::string>& targets) {
    if (targets.empty())
        return QStringLiteral(
            "Не указан ЛМ: нужен параметр target, например /probe?target=http://адрес:5995");
    if (targets.size() > 1)
        return QStringLiteral("Параметр target указан %1 раз; нужен один ЛМ на запрос.")
            .arg(targets.size());
    // Measured in raw bytes before any decoding, so an overlong value is never converted or quoted
    // back.
    if (targets.front().size() > kMaxTargetBytes)
        return QStringLiteral("Адрес ЛМ в параметре target длиннее %1 байт.").arg(kMaxTargetBytes);
    // Trimmed the same way as in probe(), so the URL checked here is the URL probed there.
    const QString url = trimmedText(QString::fromUtf8(targets.front()));
    if (const std::optional<QString> problem = urlProblem(url))
        return QStringLiteral("«%1»: %2").arg(shownValue(url), oneLine(*problem));
    return std::nullopt;
}

// One /probe request, from its arrival to its one answer: the worker's result or, at the
// deadline, the exporter's own word (503 when no probe was free, up 0 when the module did not
// answer in time), whichever comes first. A connection gone first answers nothing.
struct Exporter::ProbeExchange {
    // Moves forward only. Waiting ends when a worker claims the job, the deadline passes or the
    // client goes; whoever moves it to Answered owns the answer.
    enum class Stage { Waiting, Running, Answered };
    std::mutex lock;
    Stage stage = Stage::Waiting;
    // Filled under the same lock that sets Answered and not changed afterwards, so code that sees
    // Answered may dereference it.
    std::optional<Response> answer;
    QString url;
    Clock::time_point start = Clock::now();
    milliseconds budget{0};
};

// One computation of every --targets module, shared by the /metrics requests that arrive
// while it runs: each result as it comes, the answer once all have come or at the deadline.
// Under the exporter's scrapeLock_.
struct Exporter::Scrape {
    enum class Stage { Waiting, Running, Done };
    // Once true, claim() turns down the probes still queued and later results are dropped.
    bool finished = false;
    // Kept without the exporter's own metrics, which are added fresh to each answer.
    std::string modules;  // the modules' families, once finished
    // Stages and results run parallel to settings_.targets: index i is the same module in all
    // three.
    std::vector<Stage> stages;
    std::vector<std::optional<ModuleProbeResult>> results;
    // The number of results still empty; the one that brings it to 0 ends the scrape.
    std::size_t left = 0;
    Clock::time_point start = Clock::now();
    milliseconds budget{0};
    // The requests that wait for it, by a number of their own.
    std::vector<std::pair<std::uint64_t, Responder>> waiting;
    std::uint64_t nextWaiter = 0;
};

// settings_ is declared before scheduler_, so maxProbes is read from the settings already moved
// in.
Exporter::Exporter(ExporterSettings settings)
    : settings_(std::move(settings)), scheduler_(settings_.maxProbes) {}

Exporter::~Exporter() = default;

httpserver::Handlers Exporter::handlers() {
    // The callback holds `this`, so the exporter must outlive the server that uses it.
    return {[this](const Request& request, Responder responder) {
                handle(request, std::move(responder));
            },
            {}};
}

httpserver::Limits Exporter::serverLimits() {
    httpserver::Limits limits;
    // One peer that fills its 384 connections still leaves 128 of the 512 to others.
    limits.maxConnections = 512;
    limits.maxConnectionsPerPeer = 384;
    return limits;
}

void Exporter::handle(const Request& request, Responder responder) {
    const bool known =
        request.path == "/probe" || request.path == "/metrics" || request.path == "/";
    // The path is judged before the method: POST to an unknown page gets 404, POST to /metrics
    // gets 405.
    if (!known)
        return responder.send(
            plain(404, QStringLiteral("Нет такой страницы: есть /probe и /metrics.")));
    if (request.method != "GET") {
        Response refused = plain(405, QStringLiteral("Экспортёр отвечает только на GET."));
        // HTTP requires a 405 answer to name the methods that are allowed.
        refused.headers.emplace_back("Allow", "GET");
        return responder.send(std::move(refused));
    }
    if (request.path == "/probe") return probe(request, std::move(responder));
    if (request.path == "/metrics") return metrics(request, std::move(responder));
    responder.send(
        Response{200,
                 "text/html; charset=utf-8",
                 "<!DOCTYPE html><html lang=\"ru\"><head><meta charset=\"utf-8\">"
                 "<title>velmora-cli serve</title></head><body><h1>velmora-cli serve</h1>"
                 "<p>Экспортёр Prometheus для локальных модулей (ЛМ).</p><ul>"
                 "<li><a href=\"/metrics\">/metrics</a> — метрики экспортёра и ЛМ из --targets</li>"
                 "<li>/probe?target=http://адрес:5995 — один ЛМ</li></ul></body></html>\n",
                 {},
                 false});
}

void Exporter::probe(const Request& request, Responder responder) {
    const std::vector<std::string> targets = request.queryValues("target");
    if (const std::optional<QString> problem = targetProblem(targets)) {
        metrics_.count(ProbeOutcome::Invalid);
        // Tested here as well as in logProbe(), which saves building the shown text when there is
        // no log.
        if (settings_.log)
            logProbe(
                shownValue(
                    QString::fromUtf8(targets.empty() ? std::string() : targets.front()).left(128)),
                ProbeOutcome::Invalid, nullptr, {});
        return responder.send(plain(400, *problem));
    }
    // A well-formed URL can still be refused, which is 403 and not 400; it counts as Invalid all
    // the same.
    if (const std::optional<QString> refused =
            targetRefusal(trimmedText(QString::fromUtf8(targets.front())))) {
        metrics_.count(ProbeOutcome::Invalid);
        return responder.send(plain(403, *refused));
    }
    // Shared by the callbacks below, because it must live on after this function returns.
    auto ex = std::make_shared<ProbeExchange>();
    ex->url = trimmedText(QString::fromUtf8(targets.front()));
    ex->budget =
        probeBudget(settings_.timeout, request.header("X-Prometheus-Scrape-Timeout-Seconds"));

    responder.sendAfter(ex->budget, [this, ex](const Request&) {
        std::lock_guard guard(ex->lock);
        // done() may have stored its answer just before the deadline; returning that one keeps the
        // two paths from giving different answers.
        if (ex->stage == ProbeExchange::Stage::Answered) return *ex->answer;  // on its way
        const bool waited = ex->stage == ProbeExchange::Stage::Waiting;
        ex->stage = ProbeExchange::Stage::Answered;
        // A probe still waiting never got a free slot, so the exporter is busy; one that is
        // running means the module was slow.
        const ProbeOutcome outcome = waited ? ProbeOutcome::Busy : ProbeOutcome::Timeout;
        // A done() that comes later sees Answered and returns before its own count, so the request
        // is counted once.
        metrics_.count(outcome);
        logProbe(ex->url, outcome, nullptr, since(ex->start));
        if (waited) ex->answer = plain(503, busyText(scheduler_.maxProbes()));
        // A slow module is a normal 200 answer with its families, so the scraper records the
        // module as down and not the exporter.
        if (!waited) {
            const ModuleProbeResult result = timedOut(ex->url, ex->budget);
            Exposition out;
            writeModuleFamilies(out, {{ex->url, &result}}, false);
            ex->answer = exposition(out.take());
        }
        scheduler_.cancel(ex.get());
        return *ex->answer;
    });
    // Nobody waits for the answer any more: the probe that has not started never will.
    responder.whenGone([this, ex] {
        {
            std::lock_guard guard(ex->lock);
            // A running probe is left to finish, and its done() still counts and logs the outcome.
            if (ex->stage != ProbeExchange::Stage::Waiting) return;
            ex->stage = ProbeExchange::Stage::Answered;
            // Nobody will read this text, but the deadline callback dereferences the answer
            // whenever the stage is Answered.
            ex->answer = plain(503, busyText(scheduler_.maxProbes()));
        }
        scheduler_.cancel(ex.get());
    });

    ProbeScheduler::Job job;
    // Only an identity for cancel(); the job's callbacks share ownership of ex, so the address is
    // not reused while the job exists.
    job.owner = ex.get();
    job.url = ex->url;
    // Counted from the arrival of the request, so time spent in the queue uses up the budget.
    job.deadline = ex->start + ex->budget;
    // Decides whether the probe may still start: false once the deadline or a lost connection has
    // settled the request.
    job.claim = [ex] {
        std::lock_guard guard(ex->lock);
        if (ex->stage != ProbeExchange::Stage::Waiting) return false;
        ex->stage = ProbeExchange::Stage::Running;
        return true;
    };
    job.done = [this, ex, responder](ModuleProbeResult result) {
        // Measured even when the answer comes too late, so slow probes are not missing from the
        // durations.
        metrics_.observe(result.duration);
        {
            std::lock_guard guard(ex->lock);
            if (ex->stage == ProbeExchange::Stage::Answered) return;  // the time-out answered
            ex->stage = ProbeExchange::Stage::Answered;
            Exposition out;
            writeModuleFamilies(out, {{ex->url, &result}}, false);
            ex->answer = exposition(out.take());
        }
        metrics_.count(outcomeOf(result));
        logProbe(ex->url, outcomeOf(result), &result, result.duration);
        // Read without the lock, which is fine because an answer is not changed once the stage is
        // Answered.
        responder.send(*ex->answer);
    };
    scheduler_.submit(std::move(job));
}

// Under scrapeLock_: every module's families, the missing ones as timed out (and counted
// so, when `count`).
std::string Exporter::modulesSoFar(const Scrape& scrape, bool count) {
    // One entry per module still without a result: reserved whole, so that the series'
    // pointers into it stay valid.
    std::vector<ModuleProbeResult> late;
    late.reserve(scrape.left);
    std::vector<ModuleSeries> series;
    series.reserve(scrape.results.size());
    for (std::size_t i = 0; i < scrape.results.size(); ++i) {
        const QString& url = settings_.targets[i];
        if (scrape.results[i]) {
            series.push_back({url, &*scrape.results[i]});
            continue;
        }
        // Off for an early answer to one scraper: these modules may still finish in this scrape
        // and would then be counted twice.
        if (count) {
            // The log and counters tell a probe that never started (Busy) from one that ran too
            // long (Timeout), while the families show both as timed out.
            const bool waited = scrape.stages[i] == Scrape::Stage::Waiting;
            const ProbeOutcome outcome = waited ? ProbeOutcome::Busy : ProbeOutcome::Timeout;
            metrics_.count(outcome);
            logProbe(url, outcome, nullptr, scrape.budget);
        }
        late.push_back(timedOut(url, scrape.budget));
        series.push_back({url, &late.back()});
    }
    Exposition out;
    writeModuleFamilies(out, series, true);
    return out.take();
}

// Ends the scrape: every waiting request gets its answer, and the probes not started are
// dropped. Nothing when it has ended already.
void Exporter::finishScrape(const std::shared_ptr<Scrape>& scrape) {
    std::vector<std::pair<std::uint64_t, Responder>> waiting;
    std::string modules;
    {
        std::lock_guard guard(scrapeLock_);
        // The last result and the deadlines of several requests can all arrive here; the first one
        // does the work.
        if (scrape->finished) return;
        scrape->finished = true;
        scrape->modules = modulesSoFar(*scrape, true);
        modules = scrape->modules;
        // The responders are taken out under the lock and answered after it is released, so
        // sending does not hold up other requests.
        waiting.swap(scrape->waiting);
        // The next /metrics request then starts a new scrape.
        if (currentScrape_ == scrape) currentScrape_.reset();
    }
    scheduler_.cancel(scrape.get());
    if (waiting.empty()) return;
    // Built after modulesSoFar() has counted the missing modules, so the own metrics already
    // include them. All waiting requests get the same body.
    const Response answer = exposition(modules + ownMetrics());
    for (auto& [id, responder] : waiting) responder.send(answer);
}

void Exporter::metrics(const Request& request, Responder responder) {
    const std::size_t n = settings_.targets.size();
    // Without configured targets there is nothing to probe, so the answer is immediate.
    if (n == 0) return responder.send(exposition(ownMetrics()));
    const milliseconds budget =
        probeBudget(settings_.timeout, request.header("X-Prometheus-Scrape-Timeout-Seconds"));

    std::shared_ptr<Scrape> scrape;
    std::uint64_t id = 0;
    bool fresh = false;
    {
        std::lock_guard guard(scrapeLock_);
        // A request that finds a scrape under way joins it and its budget, which the first request
        // set.
        if (!currentScrape_) {
            currentScrape_ = std::make_shared<Scrape>();
            currentScrape_->stages.assign(n, Scrape::Stage::Waiting);
            currentScrape_->results.resize(n);
            currentScrape_->left = n;
            currentScrape_->budget = budget;
            fresh = true;
        }
        scrape = currentScrape_;
        id = scrape->nextWaiter++;
        // The responder is copied, because the callbacks below are registered on this one.
        scrape->waiting.emplace_back(id, responder);
    }

    // At this request's own deadline: the scrape's answer when it has ended by then, what
    // there is when this scraper allows less than the scrape's first; the scrape ends at its
    // own deadline.
    const Clock::time_point scrapeEnd = scrape->start + scrape->budget;
    // For example, a scrape starts at 0 with 9500 ms. A request that joins at 2000 with 4500 ms
    // gets what there is at 6500, while the scrape goes on to 9500.
    responder.sendAfter(budget, [this, scrape, scrapeEnd](const Request&) {
        // Must come before the guard: finishScrape() locks scrapeLock_ itself, and a std::mutex
        // cannot be locked twice by one thread.
        if (Clock::now() >= scrapeEnd) finishScrape(scrape);
        std::lock_guard guard(scrapeLock_);
        if (scrape->finished) return exposition(scrape->modules + ownMetrics());
        return exposition(modulesSoFar(*scrape, false) + ownMetrics());
    });
    // A scrape nobody waits for any more stops its probes that have not started.
    responder.whenGone([this, scrape, id] {
        bool nobody = false;
        {
            std::lock_guard guard(scrapeLock_);
            auto& waiting = scrape->waiting;
            // Removes nothing when finishScrape() has already taken the list.
            waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                         [id](const auto& w) { return w.first == id; }),
                          waiting.end());
            nobody = waiting.empty() && !scrape->finished;
            if (nobody) {
                // Marks an abandoned scrape as ended, so a new request starts its own instead of
                // joining one whose queued probes are about to be dropped.
                scrape->finished = true;
                if (currentScrape_ == scrape) currentScrape_.reset();
            }
        }
        if (nobody) scheduler_.cancel(scrape.get());
    });
    // Only the request that created the scrape submits its probes; those that joined wait for the
    // same results.
    if (!fresh) return;

    std::vector<ProbeScheduler::Job> jobs(n);
    for (std::size_t i = 0; i < n; ++i) {
        ProbeScheduler::Job& job = jobs[i];
        // All jobs share one owner, so a single cancel() covers the whole scrape.
        job.owner = scrape.get();
        job.url = settings_.targets[i];
        job.deadline = scrapeEnd;
        job.claim = [this, scrape, i, scrapeEnd] {
            std::lock_guard guard(scrapeLock_);
            // The clock is tested as well, since the deadline may have passed before any callback
            // has marked the scrape finished.
            if (scrape->finished || Clock::now() >= scrapeEnd) return false;
            // Recorded so that a module without a result at the end counts as Timeout and not as
            // Busy.
            scrape->stages[i] = Scrape::Stage::Running;
            return true;
        };
        job.done = [this, scrape, i](ModuleProbeResult result) {
            metrics_.observe(result.duration);
            bool all = false;
            {
                std::lock_guard guard(scrapeLock_);
                // A late result adds only its duration: finishScrape() has already counted this
                // module, or nobody waits for it.
                if (scrape->finished) return;
                metrics_.count(outcomeOf(result));
                // Count and log come before the result is moved into its slot below.
                logProbe(result.url, outcomeOf(result), &result, result.duration);
                scrape->stages[i] = Scrape::Stage::Done;
                scrape->results[i] = std::move(result);
                all = --scrape->left == 0;
            }
            // Called after the lock is released, because finishScrape() takes it again.
            if (all) finishScrape(scrape);
        };
    }
    // Submitted as one batch once every job is complete.
    scheduler_.submit(std::move(jobs));
}

std::string Exporter::ownMetrics() const {
    Exposition out;
    // The scheduler's numbers are read at the moment of the call, so each answer shows the current
    // load.
    metrics_.write(out, {scheduler_.maxProbes(), scheduler_.running(), scheduler_.waiting()});
    return out.take();
}

void Exporter::logProbe(const QString& target, ProbeOutcome outcome,
                        const ModuleProbeResult* result, milliseconds duration) const {
    if (!settings_.log) return;
    QString line = QStringLiteral("%1 %2 %3 %4ms")
                       .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs),
                            shownValue(target), QLatin1String(outcomeName(outcome)))
                       .arg(duration.count());
    // A success adds its status, cut to 64 characters and empty when there is none; a failure adds
    // the first line of its error, which keeps the log at one line per probe. A null result, as
    // after a deadline, adds nothing.
    if (result && result->ok)
        line +=
            QStringLiteral(" status=") + shownValue(result->status.value_or(QString()).left(64));
    else if (result)
        line += u' ' + shownValue(firstLine(result->error));
    settings_.log(line);
}

}  // namespace velmora::cli::serve
