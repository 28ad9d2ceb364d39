// Why a probe failed, as the exporter tells it: the cause's machine name beside
// velmora_lm_up 0, for each way a scripted module on loopback can fail.
#include <gtest/gtest.h>

#include <QSet>

#include "ClosedPort.h"
#include "ExporterFixture.h"
#include "LoopbackPeer.h"
#include "serve/Exposition.h"

namespace velmora::test {
namespace {

using cli::serve::ExporterSettings;

// Compares whole lines, so a longer line that merely contains the wanted text does not count as a
// match.
bool hasLine(const QByteArray& body, const QByteArray& line) {
    return body.split('\n').contains(line);
}

// The raw string ends just after the opening quote of the label value, so "refused" gives
// velmora_probe_failure_info{cause="refused"} 1. There is no target label here, unlike in the
// /metrics test below.
QByteArray causeLine(const char* cause) {
    return QByteArray(R"(velmora_probe_failure_info{cause=")") + cause + "\"} 1";
}

// Each row scripts one module and asks /probe about it, then checks the up sample and the cause
// sample together.
TEST(ProbeFailure, CauseBesideUpZero) {
    const struct {
        const char* name;
        LoopbackPeer::Reply reply;  // empty bytes and no hang: nothing listens
        // Handed to the exporter with the request. The silent module would hold the probe open, so
        // its row sets 1 to bring the timeout about; the other rows end without it.
        QByteArray scrapeTimeout;
        const char* cause;  // nullptr: a status arrived
    } rows[] = {
        {"refused", {}, {}, "refused"},
        {"silent", {{}, 0, true}, "1", "timeout"},
        {"error page",
         LoopbackPeer::http(503, "Service Unavailable", "<html>busy</html>", "text/html"),
         {},
         "http_status"},
        {"not an object", LoopbackPeer::json200("[1,2,3]"), {}, "not_a_status"},
        {"not HTTP", {"SSH-2.0-OpenSSH_9.2\r\n"}, {}, "not_http"},
        {"cut short",
         {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"status\""},
         {},
         "connection_cut"},
        // An error code with a status object is a status, as the window reads it.
        {"failure with 500",
         LoopbackPeer::http(500, "Internal", R"({"status":"failure"})"),
         {},
         nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<LoopbackPeer> module;
        // Starts as an address where nothing listens and is replaced when the row has a peer to
        // run.
        QString url = closedLoopbackUrl();
        // The silent row has no bytes but hangs, so it still needs a listening peer; testing the
        // bytes alone would turn it into a refused connection.
        if (!row.reply.bytes.isEmpty() || row.reply.hang) {
            module = std::make_unique<LoopbackPeer>();
            module->setDefaultReply(row.reply);
            url = module->url();
        }
        // A new exporter for each row, so one row's probe cannot affect the next.
        ServedExporter exporter;
        const auto answer = exporter.get(probePath(url), row.scrapeTimeout);
        // A failed probe is still a successful scrape: the answer is 200 and the failure is told
        // in the body.
        ASSERT_EQ(answer.status, 200);
        const QByteArray& body = answer.body;
        SCOPED_TRACE(body.toStdString());
        if (!row.cause) {
            EXPECT_TRUE(hasLine(body, "velmora_lm_up 1"));
            EXPECT_FALSE(body.contains("velmora_probe_failure_info")) << "not even its HELP";
            continue;
        }
        EXPECT_TRUE(hasLine(body, "velmora_lm_up 0"));
        EXPECT_TRUE(hasLine(body, causeLine(row.cause)));
        // The brace limits the count to samples, since in the HELP and TYPE lines a space follows
        // the name.
        EXPECT_EQ(body.count("velmora_probe_failure_info{"), 1);
        EXPECT_TRUE(body.contains("# HELP velmora_probe_failure_info "));
        EXPECT_TRUE(body.contains("# TYPE velmora_probe_failure_info gauge\n"));
    }
}

// On /metrics the cause sample also carries the target, so that two failed modules can be told
// apart. One target answers, one refuses and one gives an error page.
TEST(ProbeFailure, MetricsNameTheCauseOfEachFailedTarget) {
    LoopbackPeer ready, errorPage;
    ready.setDefaultReply(LoopbackPeer::json200(R"({"status":"ready"})"));
    errorPage.setDefaultReply(LoopbackPeer::http(404, "Not Found", "no", "text/plain"));
    const QString refused = closedLoopbackUrl();
    ExporterSettings settings;
    settings.targets = {ready.url(), refused, errorPage.url()};
    ServedExporter exporter(std::move(settings));
    const QByteArray body = exporter.get("/metrics", "2").body;
    SCOPED_TRACE(body.toStdString());
    const auto line = [](const QString& url, const char* cause) {
        return "velmora_probe_failure_info{target=\"" + url.toUtf8() + "\",cause=\"" + cause +
               "\"} 1";
    };
    EXPECT_TRUE(hasLine(body, line(refused, "refused")));
    EXPECT_TRUE(hasLine(body, line(errorPage.url(), "http_status")));
    EXPECT_EQ(body.count("velmora_probe_failure_info{"), 2) << "none for the module that answered";
    // Two samples share one family, so its TYPE line must not be repeated for each target.
    EXPECT_EQ(body.count("# TYPE velmora_probe_failure_info "), 1);
}

// Alerting rules and dashboards match on the names: each cause its own, all of them listed.
TEST(ProbeFailure, EveryClientCauseHasItsOwnListedName) {
    // listed holds the published names and seen the names that failures really give; the last
    // check wants the two sets equal.
    QSet<QString> listed, seen;
    for (const char* name : cli::kFailureCauseNames) {
        EXPECT_FALSE(listed.contains(QString::fromLatin1(name))) << name << " listed twice";
        listed.insert(QString::fromLatin1(name));
    }
    // Builds a result from just the three fields set here and returns its optional name.
    const auto nameOf = [](cli::ProbeFailure failure, std::optional<FailureCause> cause,
                           int httpStatus = 0) {
        cli::ModuleProbeResult r;
        r.failure = failure;
        r.cause = cause;
        r.httpStatus = httpStatus;
        return cli::failureCauseName(r);
    };
    EXPECT_FALSE(nameOf(cli::ProbeFailure::None, std::nullopt, 200));
    // Walks the enum by number, which relies on Other being the last cause and on there being no
    // gaps. A cause placed after Other would not be visited.
    for (int c = 0; c <= static_cast<int>(FailureCause::Other); ++c) {
        const auto name = nameOf(cli::ProbeFailure::Network, static_cast<FailureCause>(c));
        // Has to be an ASSERT, because the next lines dereference the optional.
        ASSERT_TRUE(name) << c;
        EXPECT_TRUE(listed.contains(*name)) << name->toStdString();
        EXPECT_FALSE(seen.contains(*name)) << name->toStdString() << " names two causes";
        seen.insert(*name);
    }
    EXPECT_EQ(nameOf(cli::ProbeFailure::Network, std::nullopt), QStringLiteral("other"));
    // When the answer was not a status, the HTTP code picks the name: 200 and 204 blame the body,
    // 301, 404 and 500 the code itself.
    for (const auto& [code, name] : {std::pair{200, "not_a_status"},
                                     {204, "not_a_status"},
                                     {301, "http_status"},
                                     {404, "http_status"},
                                     {500, "http_status"}}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(nameOf(cli::ProbeFailure::NotStatus, std::nullopt, code),
                  QString::fromLatin1(name));
        seen.insert(QString::fromLatin1(name));
    }
    // Equality works both ways: it also catches a name from the table above that is not listed, as
    // that loop does not check for it.
    EXPECT_EQ(seen, listed) << "a listed name that no failure gives";
}

}  // namespace
}  // namespace velmora::test
