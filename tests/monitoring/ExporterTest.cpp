// velmora-cli serve's exporter in this process against a scripted module on loopback: what
// /probe and /metrics say for each kind of answer, the requests it refuses, and the time a
// probe gets.
#include <gtest/gtest.h>

#include <QFile>
#include <QList>
#include <QTemporaryDir>
#include <clocale>
#include <thread>

#include "ClosedPort.h"
#include "ExporterFixture.h"
#include "LoopbackPeer.h"
#include "Program.h"
#include "Serve.h"
#include "serve/Exposition.h"

namespace velmora::test {
namespace {

using cli::serve::ExporterSettings;
using std::chrono::milliseconds;

// Leaves out empty lines and the HELP and TYPE lines, which start with a hash, so only the lines
// with values remain.
QList<QByteArray> samples(const QByteArray& body) {
    QList<QByteArray> lines;
    for (const QByteArray& line : body.split('\n'))
        if (!line.isEmpty() && !line.startsWith('#')) lines << line;
    return lines;
}

// Compares whole lines: a search for a part would find "velmora_lm_up 1" in "velmora_lm_up 10" as
// well.
bool hasLine(const QByteArray& body, const QByteArray& line) {
    return body.split('\n').contains(line);
}

// --- what /probe says -------------------------------------------------------------------------

struct ProbeRow {
    // Used as the end of the test's name, so letters and digits only, and no two alike.
    const char* name;
    QByteArray answer;  // the module's whole HTTP answer
    bool up;
    // Null together with up means that the module answered with a state outside the five: each of
    // the five series is then present and 0.
    const char* current;  // the state that is 1; nullptr: none
    QByteArray lastSync;  // the sample's value; empty: no such series
    QByteArray info;      // the info line; empty: none
};

// Keeps GoogleTest from printing the row as raw bytes.
void PrintTo(const ProbeRow& row, std::ostream* os) { *os << row.name; }

// For rows that differ only in their JSON. Rows with another status or content type build their
// answer with LoopbackPeer::http.
QByteArray status200(const QByteArray& json) { return LoopbackPeer::json200(json).bytes; }

class ProbeAnswer : public ::testing::TestWithParam<ProbeRow> {};

// Each row gives one scripted answer of the module and goes through the whole path: HTTP request
// to the exporter, probe of the module, text of the exposition.
TEST_P(ProbeAnswer, FamiliesSayWhatTheModuleSaid) {
    const ProbeRow& row = GetParam();
    LoopbackPeer module;
    module.setDefaultReply({row.answer});
    ServedExporter exporter;
    const auto answer = exporter.get(probePath(module.url()));
    // A probe that fails is still a successful scrape: also for the rows with up false the status
    // is 200, and the failure is told by velmora_lm_up 0.
    ASSERT_EQ(answer.status, 200) << answer.body.toStdString();
    EXPECT_EQ(answer.contentType, cli::serve::kExpositionContentType);
    const QByteArray& body = answer.body;
    SCOPED_TRACE(body.toStdString());

    EXPECT_TRUE(hasLine(body, row.up ? "velmora_lm_up 1" : "velmora_lm_up 0"));
    for (const char* state :
         {"not_configured", "initialization", "ready", "sync_error", "failure"}) {
        // The closing brace and the space belong to the searched text, so adding 1 or 0 gives the
        // complete line.
        const QByteArray series = QByteArray("velmora_lm_status{status=\"") + state + "\"} ";
        // A module that gave no usable answer has no state. The series have to be absent then,
        // since a 0 for each state would read as an answer with an unknown one.
        if (!row.up) {
            EXPECT_FALSE(body.contains(series)) << state;
            continue;
        }
        // At most one of the five can be 1. With row.current null the comparison is skipped and a
        // 0 is expected for each.
        const bool current = row.current && qstrcmp(state, row.current) == 0;
        EXPECT_TRUE(hasLine(body, series + (current ? "1" : "0"))) << state;
    }
    // The name followed by a space would match the family's HELP and TYPE lines too, so this asks
    // for the whole family to be absent, not only its sample.
    if (row.lastSync.isEmpty())
        EXPECT_FALSE(body.contains("velmora_lm_last_sync_timestamp_seconds "));
    else
        EXPECT_TRUE(hasLine(body, "velmora_lm_last_sync_timestamp_seconds " + row.lastSync));
    if (row.info.isEmpty())
        EXPECT_FALSE(body.contains("velmora_lm_info{"));
    else
        EXPECT_TRUE(hasLine(body, row.info));
    // The leading line break ties the name to the start of a line, which only the sample has. It
    // is expected whether the probe succeeded or not.
    EXPECT_TRUE(body.contains("\nvelmora_probe_duration_seconds "));
    // Every family has its HELP and TYPE before its samples.
    for (const QByteArray& line : samples(body)) {
        // The family's name ends at the brace when there are labels and at the space before the
        // value when there are none: velmora_lm_status{status="ready"} 1 gives velmora_lm_status.
        const QByteArray family = line.left(line.indexOf(line.contains('{') ? '{' : ' '));
        EXPECT_TRUE(body.contains("# HELP " + family + ' ')) << family.toStdString();
        EXPECT_TRUE(body.contains("# TYPE " + family + " gauge")) << family.toStdString();
    }
}

const QByteArray kHostile = "1.0 \"quoted\" back\\slash\nnew line";

// The module sends lastSync in milliseconds and the exporter gives seconds: 1700000000123 becomes
// 1700000000.123, and the text "1600000000000" becomes 1600000000. A 500 answer with a status
// object still counts as up. The state is matched without case, while status_raw keeps what was
// sent. In the row with quotes, JSON decoding turns the INN into a backslash, a quote and a line
// break, and the exposition escapes each of them again.
INSTANTIATE_TEST_SUITE_P(
    Exporter, ProbeAnswer,
    ::testing::Values(
        ProbeRow{"Ready",
                 status200(R"({"version":"2.1.0","status":"ready","inn":"7700000000",)"
                           R"("lastSync":1700000000123})"),
                 true, "ready", "1700000000.123",
                 R"(velmora_lm_info{version="2.1.0",inn="7700000000",status_raw="ready"} 1)"},
        ProbeRow{"NotConfiguredNeverSynchronised",
                 status200(R"({"version":"2.1.0","status":"not_configured","inn":""})"), true,
                 "not_configured", "",
                 R"(velmora_lm_info{version="2.1.0",inn="",status_raw="not_configured"} 1)"},
        ProbeRow{"InitializationLastSyncNull",
                 status200(R"({"status":"initialization","lastSync":null})"), true,
                 "initialization", "",
                 R"(velmora_lm_info{version="",inn="",status_raw="initialization"} 1)"},
        ProbeRow{"SyncErrorLastSyncAsText",
                 status200(R"({"status":"sync_error","lastSync":"1600000000000"})"), true,
                 "sync_error", "1600000000",
                 R"(velmora_lm_info{version="",inn="",status_raw="sync_error"} 1)"},
        ProbeRow{"FailureAnswered500",
                 LoopbackPeer::http(500, "Internal", R"({"status":"failure"})").bytes, true,
                 "failure", "", R"(velmora_lm_info{version="",inn="",status_raw="failure"} 1)"},
        ProbeRow{"StateInCapitalsAsTheWindowReadsIt", status200(R"({"status":"READY"})"), true,
                 "ready", "", R"(velmora_lm_info{version="",inn="",status_raw="READY"} 1)"},
        ProbeRow{"StateOutsideTheFive", status200(R"({"status":"maintenance"})"), true, nullptr, "",
                 R"(velmora_lm_info{version="",inn="",status_raw="maintenance"} 1)"},
        ProbeRow{
            "QuotesBackslashesLineBreaks",
            status200("{\"status\":\"ready\",\"version\":\"1.0 \\\"quoted\\\" "
                      "back\\\\slash\\nnew line\",\"inn\":\"\\\\\\\"\\n\"}"),
            true, "ready", "",
            R"(velmora_lm_info{version="1.0 \"quoted\" back\\slash\nnew line",inn="\\\"\n",status_raw="ready"} 1)"},
        ProbeRow{"NotAStatusObject", status200("[1,2,3]"), false, nullptr, "", ""},
        ProbeRow{"NotJson", LoopbackPeer::http(200, "OK", "<html>", "text/html").bytes, false,
                 nullptr, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Exporter, HostileValuesBecomeShortLabels) {
    // 10 KB of quotes, backslashes and line breaks in the version and the INN.
    QByteArray huge;
    while (huge.size() < 10 * 1024) huge += "\\\"\\\\\\n\xd0\xaf";
    // The unit repeated in huge is 8 bytes of JSON that decode to four characters: a quote, a
    // backslash, a line break and a two-byte letter. 1280 repeats make 10240 bytes and 5120
    // characters, far over the limit of a label.
    LoopbackPeer module;
    module.setDefaultReply(LoopbackPeer::json200("{\"status\":\"ready\",\"version\":\"" + huge +
                                                 "\",\"inn\":\"" + huge + "\"}"));
    ServedExporter exporter;
    const auto answer = exporter.get(probePath(module.url()));
    ASSERT_EQ(answer.status, 200);
    // Collects every info line instead of the first one, so a second one would be noticed below.
    const QList<QByteArray> info = [&] {
        QList<QByteArray> found;
        for (const QByteArray& line : samples(answer.body))
            if (line.startsWith("velmora_lm_info{")) found << line;
        return found;
    }();
    ASSERT_EQ(info.size(), 1);
    // Each label at most 256 characters of four bytes escaped: far below the module's 10 KB.
    EXPECT_LT(info.front().size(), 3 * (cli::serve::kMaxLabelValueChars * 4 + 16));
    // The three bytes are the ellipsis in UTF-8. It has to stand right before the closing quote of
    // the version, which shows that the cut kept the label well formed and the next label follows
    // it.
    EXPECT_TRUE(info.front().contains("\xe2\x80\xa6\",inn=")) << "the version is cut with …";
    EXPECT_FALSE(info.front().contains('\n'));
}

// --- the requests it refuses ------------------------------------------------------------------

struct RefusalRow {
    // Ends the test's name, under the same rule as in ProbeRow.
    const char* name;
    // MODULE stands for the address of the test's own peer, which is known only once the peer is
    // listening.
    QString pathAndQuery;
    int status;
    QString says;  // a part of the plain-text reason
};

void PrintTo(const RefusalRow& row, std::ostream* os) { *os << row.name; }

class Refusal : public ::testing::TestWithParam<RefusalRow> {};

// A refusal has to come before any probe starts. The peer's request count tells this for the rows
// that name MODULE; there a probe made in spite of the refusal would be counted.
TEST_P(Refusal, PlainTextReasonAndNoProbe) {
    const RefusalRow& row = GetParam();
    LoopbackPeer module;
    ServedExporter exporter;
    // Works on a copy, since replace changes the string in place and the row is const.
    const auto answer = exporter.get(QString(row.pathAndQuery).replace("MODULE", module.url()));
    EXPECT_EQ(answer.status, row.status);
    EXPECT_TRUE(answer.contentType.startsWith("text/plain")) << answer.contentType.toStdString();
    EXPECT_TRUE(QString::fromUtf8(answer.body).contains(row.says)) << answer.body.toStdString();
    EXPECT_EQ(module.requestCount(), 0);
}

// The address itself would be acceptable: what is refused is giving target more than once, and the
// reason has to say how many times it was given.
QString twentyTargets() {
    QString query = QStringLiteral("/probe?");
    for (int i = 0; i < 20; ++i) query += QStringLiteral("target=MODULE&");
    return query;
}

// These are client errors, so they answer 400 or 404 and not the 200 of a failed probe. The
// overlong row has 3000 letters after the address, and its reason has to name the bound of 2048.
INSTANTIATE_TEST_SUITE_P(
    Exporter, Refusal,
    ::testing::Values(
        RefusalRow{"NoTarget", "/probe", 400, "параметр target"},
        RefusalRow{"EmptyTarget", "/probe?target=", 400, "Не указан хост"},
        RefusalRow{"FileScheme", "/probe?target=file:///etc/passwd", 400, "http://"},
        RefusalRow{"FtpScheme", "/probe?target=ftp://127.0.0.1:5995", 400, "http://"},
        RefusalRow{"NoScheme", "/probe?target=127.0.0.1:5995", 400, "http://"},
        RefusalRow{"CredentialsInTarget", "/probe?target=http://u:p@127.0.0.1:5995", 400, ""},
        RefusalRow{"OverlongTarget", "/probe?target=http://127.0.0.1:5995/" + QString(3000, u'a'),
                   400, "2048"},
        RefusalRow{"TwentyTargets", twentyTargets(), 400, "20 раз"},
        RefusalRow{"UnknownPath", "/probes?target=MODULE", 404, "/probe"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Exporter, OnlyGet) {
    ServedExporter exporter;
    HttpClient client;
    client.prepareRequest();
    // The target is well formed, so the method is the only thing left to refuse. HTTP requires a
    // 405 answer to list the allowed methods in Allow.
    const HttpResponse answer = client.post(exporter.url("/probe?target=http://127.0.0.1:1"), "");
    EXPECT_EQ(answer.statusCode, 405);
    EXPECT_EQ(answer.header("Allow"), "GET");
}

// --- the time a probe gets --------------------------------------------------------------------

TEST(Exporter, ScrapeTimeoutWithItsMarginEndsASilentProbe) {
    // The peer takes the request and gives no answer, so only the exporter's own timer can end the
    // probe.
    LoopbackPeer silent;
    silent.setDefaultReply({{}, 0, true});
    ServedExporter exporter;  // --timeout 10
    // One second allowed by the scraper leaves 750 ms for the probe, well below the exporter's own
    // 10 s. The shorter time has to win.
    const auto answer = exporter.get(probePath(silent.url()), "1");
    ASSERT_EQ(answer.status, 200);
    EXPECT_TRUE(hasLine(answer.body, "velmora_lm_up 0"));
    // The scrape's 1 s less its 0.25 s margin, to the millisecond (timers on Windows are
    // coarser, so a few milliseconds more may be measured there).
    double duration = -1;
    // Takes the number after the space. When the line is missing the duration stays -1 and the
    // lower bound below fails.
    for (const QByteArray& line : answer.body.split('\n'))
        if (line.startsWith("velmora_probe_duration_seconds "))
            duration = line.mid(line.indexOf(' ') + 1).toDouble();
    // The lower bound shows that the probe used its time and did not give up early. The upper one
    // would catch a budget rounded up to a whole second.
    EXPECT_GE(duration, 0.74);
    EXPECT_LT(duration, 0.85);
    // Measured by the client, so it includes the connection and the answer. It has to stay under
    // the second after which a scraper would give up.
    EXPECT_GE(answer.took, milliseconds(700));
    EXPECT_LT(answer.took, milliseconds(1000)) << "within what the scraper allows";
}

TEST(Exporter, OwnTimeoutWhenTheScraperAllowsMore) {
    LoopbackPeer silent;
    silent.setDefaultReply({{}, 0, true});
    // The reverse case: a scraper that allows 30 s leaves far more than the exporter's 1 s, so the
    // probe ends after about 1 s.
    ExporterSettings settings;
    settings.timeout = std::chrono::seconds(1);
    ServedExporter exporter(std::move(settings));
    const auto answer = exporter.get(probePath(silent.url()), "30");
    EXPECT_TRUE(hasLine(answer.body, "velmora_lm_up 0"));
    EXPECT_GE(answer.took, milliseconds(950));
    EXPECT_LT(answer.took, milliseconds(2000));
}

TEST(Exporter, ProbeBudget) {
    using cli::serve::probeBudget;
    const milliseconds ten(10'000);
    // The rows fit a margin of a quarter of the header's time but at most 500 ms: 0.2 s gives 200
    // - 50 = 150 ms, 1 s gives 750 ms, 4 s gives 3500 ms. The result never exceeds the exporter's
    // own ten seconds: 10.5 s just reaches them and 30 s is capped. A header that is not a
    // positive finite number, has a unit after it or uses a comma is treated as if none was sent.
    const struct {
        const char* header;  // nullptr: none sent
        milliseconds budget;
    } rows[] = {{nullptr, ten},
                {"30", ten},
                {"10", milliseconds(9'500)},
                {"10.5", ten},
                {"4", milliseconds(3'500)},
                {"1", milliseconds(750)},
                {"0.2", milliseconds(150)},
                {"abc", ten},
                {"-1", ten},
                {"0", ten},
                {"nan", ten},
                {"inf", ten},
                {"2s", ten},
                {"0,2", ten},
                {"", ten}};
    // The header is Prometheus' number whatever the user's locale, which Qt sets: a Russian
    // one writes 0,2 (where the machine has no such locale, that pass is left out).
    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    for (const char* locale : {"C", "ru_RU.UTF-8"}) {
        // setlocale returns null and changes nothing when the machine lacks the locale.
        if (!std::setlocale(LC_NUMERIC, locale)) continue;
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(locale) + ": " + (row.header ? row.header : "(none)"));
            const std::string header = row.header ? row.header : "";
            // A null pointer means that no header came, which is a different input from the empty
            // header of the last row, though both give the full time.
            EXPECT_EQ(probeBudget(ten, row.header ? &header : nullptr), row.budget);
        }
    }
    // The locale belongs to the whole process, so it is put back for the tests that run later in
    // it.
    std::setlocale(LC_NUMERIC, saved.c_str());
}

TEST(Exporter, BusyProbesWaitTheirTurnWithinTheirTime) {
    LoopbackPeer slow;
    slow.setDefaultReply({LoopbackPeer::json200(R"({"status":"ready"})").bytes, 400});
    ExporterSettings settings;
    // With a single place, the second request can't be probed until the first one has finished.
    settings.maxProbes = 1;
    ServedExporter exporter(std::move(settings));
    ServedExporter::Answer first, second;
    // Writes first from another thread. The main thread reads it only after the join, so no lock
    // is needed.
    std::thread other([&] { first = exporter.get(probePath(slow.url())); });
    // Makes sure that the first probe holds the only place before the second request is sent;
    // otherwise either of them could be the one that waits.
    ASSERT_TRUE(slow.waitForRequests(1, 5000));
    // The 3 s of the header leave 2.5 s, which has to cover both the wait for the place and the
    // probe itself.
    second = exporter.get(probePath(slow.url()), "3");  // waits for the one probe
    other.join();
    EXPECT_TRUE(hasLine(first.body, "velmora_lm_up 1"));
    EXPECT_TRUE(hasLine(second.body, "velmora_lm_up 1"));
}

// The counterpart of the test above: here the place is not given back in time, so the request is
// refused instead of being answered with a module that is down.
TEST(Exporter, NoFreeProbeWithinTheTimeIs503) {
    LoopbackPeer silent;
    silent.setDefaultReply({{}, 0, true});
    ExporterSettings settings;
    settings.maxProbes = 1;
    settings.timeout = std::chrono::seconds(3);
    ServedExporter exporter(std::move(settings));
    // Sends no header, so this probe keeps the only place for the exporter's own 3 s, longer than
    // the 0.75 s the next request can wait.
    std::thread holder([&] { exporter.get(probePath(silent.url())); });
    ASSERT_TRUE(silent.waitForRequests(1, 5000));
    // It never got to ask the module, so velmora_lm_up 0 would be untrue. The answer is 503, and
    // its text names the option that raises the limit.
    const auto refused = exporter.get(probePath(silent.url()), "1");
    EXPECT_EQ(refused.status, 503);
    EXPECT_TRUE(QString::fromUtf8(refused.body).contains("--max-probes"));
    EXPECT_LT(refused.took, milliseconds(1000));
    // The holder's time-out is counted when its probe ends, so the metrics are read only after the
    // join. The refused request counts as busy and not as a time-out.
    holder.join();
    const auto metrics = exporter.get("/metrics");
    EXPECT_TRUE(hasLine(metrics.body, R"(velmora_exporter_probes_total{outcome="busy"} 1)"));
    EXPECT_TRUE(hasLine(metrics.body, R"(velmora_exporter_probes_total{outcome="timeout"} 1)"));
}

// --- /metrics ---------------------------------------------------------------------------------

TEST(Exporter, MetricsCarryEveryTargetAndTheExportersOwn) {
    // Three modules for three outcomes: one answers, one address refuses the connection and one
    // stays silent. Each outcome is then expected once in the exporter's own counters.
    LoopbackPeer ready, silent;
    // lastSync is 1000 ms, so the sample's value is 1.
    ready.setDefaultReply(LoopbackPeer::json200(R"({"status":"ready","lastSync":1000})"));
    silent.setDefaultReply({{}, 0, true});
    const QString refused = closedLoopbackUrl();
    ExporterSettings settings;
    settings.targets = {ready.url(), refused, silent.url()};
    ServedExporter exporter(std::move(settings));
    const auto answer = exporter.get("/metrics", "2");
    ASSERT_EQ(answer.status, 200);
    const QByteArray& body = answer.body;
    SCOPED_TRACE(body.toStdString());
    // On /metrics each sample names its module in a target label, which comes first, before a
    // label such as status.
    const auto target = [](const QString& url) { return "target=\"" + url.toUtf8() + '"'; };
    EXPECT_TRUE(hasLine(body, "velmora_lm_up{" + target(ready.url()) + "} 1"));
    EXPECT_TRUE(hasLine(body, "velmora_lm_up{" + target(refused) + "} 0"));
    EXPECT_TRUE(hasLine(body, "velmora_lm_up{" + target(silent.url()) + "} 0"));
    EXPECT_TRUE(hasLine(body, "velmora_lm_status{" + target(ready.url()) + ",status=\"ready\"} 1"));
    EXPECT_TRUE(
        hasLine(body, "velmora_lm_last_sync_timestamp_seconds{" + target(ready.url()) + "} 1"));
    // The text format allows one TYPE line for each family, so the samples of all the modules have
    // to be gathered under it and not written module by module.
    EXPECT_EQ(body.count("# TYPE velmora_lm_up "), 1) << "one family, every module in it";
    EXPECT_TRUE(hasLine(body, R"(velmora_exporter_probes_total{outcome="success"} 1)"));
    EXPECT_TRUE(hasLine(body, R"(velmora_exporter_probes_total{outcome="failure"} 1)"));
    EXPECT_TRUE(hasLine(body, R"(velmora_exporter_probes_total{outcome="timeout"} 1)"));
    EXPECT_TRUE(body.contains("\nprocess_resident_memory_bytes "));
    // The silent module had the whole 1.5 s that the scraper's 2 s leave, not a whole second.
    EXPECT_GE(answer.took, milliseconds(1450));
    // Ends within the 2 s that the scraper allows, although one module used up the time it was
    // given.
    EXPECT_LT(answer.took, milliseconds(2000));
}

// Scrapes that arrive while one is under way wait for it, and each module is asked once.
TEST(Exporter, OverlappingScrapesShareOneRound) {
    // The module has to be slow, so that the first round is still under way when the other
    // scrapers arrive.
    LoopbackPeer slow;
    slow.setDefaultReply({LoopbackPeer::json200(R"({"status":"ready"})").bytes, 400});
    ExporterSettings settings;
    settings.targets = {slow.url()};
    ServedExporter exporter(std::move(settings));
    // Sized before the threads start: each thread writes through a reference to its own element,
    // and a vector that grew later would move them.
    std::vector<ServedExporter::Answer> answers(8);
    std::vector<std::thread> scrapers;
    for (auto& answer : answers)
        scrapers.emplace_back([&exporter, &answer] { answer = exporter.get("/metrics", "3"); });
    // All the answers are complete after this loop; reading one earlier would race with the thread
    // that writes it.
    for (std::thread& scraper : scrapers) scraper.join();
    for (const auto& answer : answers) {
        EXPECT_EQ(answer.status, 200);
        EXPECT_TRUE(
            hasLine(answer.body, "velmora_lm_up{target=\"" + slow.url().toUtf8() + "\"} 1"));
    }
    // Without sharing, eight scrapes would ask the module eight times.
    EXPECT_LE(slow.requestCount(), 2) << "one round, or two for a scraper that came after it";
    // The waiting count has to return to 0 when the round is over. This scrape comes after the
    // check of the request count because it may ask the module again.
    EXPECT_TRUE(hasLine(exporter.get("/metrics").body, "velmora_exporter_probes_waiting 0"));
}

// Requests whose scraper has gone take no probe's place: the queue is empty at once, not at
// their deadlines, and a healthy probe is served next.
TEST(Exporter, RequestsWhoseConnectionHasGoneDropTheirWaitingProbes) {
    LoopbackPeer silent, ready;
    silent.setDefaultReply({{}, 0, true});
    ready.setDefaultReply(LoopbackPeer::json200(R"({"status":"ready"})"));
    ExporterSettings settings;
    // One place and a long time of its own: abandoned requests carry no time-out header, so their
    // deadlines would be 8 s away and can't be what empties the queue within this test.
    settings.maxProbes = 1;
    settings.timeout = std::chrono::seconds(8);
    settings.targets = {silent.url(), silent.url()};
    ServedExporter exporter(std::move(settings));
    // Holds the place for 2.5 s, the 3 s of its header less the margin, so everything sent in the
    // meantime has to queue.
    std::thread holder([&] { exporter.get(probePath(silent.url()), "3"); });  // the one probe
    ASSERT_TRUE(silent.waitForRequests(1, 5000));
    // Written by hand because the connection has to be closed right after the request is sent,
    // without reading an answer.
    const std::string probe =
        "GET " + probePath(silent.url()).toStdString() + " HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < 30; ++i) rawRequest(exporter.port(), probe, true);
    // An abandoned /metrics would queue probes for both configured targets, so their places in the
    // queue have to go as well.
    rawRequest(exporter.port(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", true);
    // Time for the server to notice the closed connections, yet short enough that the holder still
    // has the only place.
    std::this_thread::sleep_for(milliseconds(200));
    // The short time-out leaves this scrape 75 ms, so it ends while the place is still taken. Its
    // own probes don't get a turn, and they must not be left in the count either.
    const auto after = exporter.get("/metrics", "0.1");
    EXPECT_TRUE(hasLine(after.body, "velmora_exporter_probes_waiting 0"))
        << after.body.toStdString();
    holder.join();
    // The place is free now. Abandoned probes still in the queue would go first, and each of them
    // could keep the place for up to its own deadline.
    const auto healthy = exporter.get(probePath(ready.url()), "3");
    EXPECT_TRUE(hasLine(healthy.body, "velmora_lm_up 1"));
    // Only the holder's request reached the module: none of the 30 abandoned probes and none of
    // those from the two scrapes.
    EXPECT_EQ(silent.requestCount(), 1);
}

TEST(Exporter, TwoHostHeadersAreRefused) {
    ServedExporter exporter;
    // Sent as raw bytes so that both Host lines arrive exactly as written. HTTP/1.1 requires 400
    // for a request with more than one Host.
    EXPECT_EQ(rawRequest(exporter.port(), "GET /metrics HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"),
              "HTTP/1.1 400 Bad Request");
    // The same request with a single Host succeeds, so the refusal above is due to the second one
    // and not to the rest of the request.
    EXPECT_EQ(rawRequest(exporter.port(), "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n"),
              "HTTP/1.1 200 OK");
}

TEST(Exporter, MetricsWithoutTargetsAreTheExportersOwn) {
    ServedExporter exporter;
    const auto answer = exporter.get("/metrics");
    ASSERT_EQ(answer.status, 200);
    // With no targets the module families are left out altogether, with their HELP and TYPE lines,
    // as the search covers the whole text.
    EXPECT_FALSE(answer.body.contains("velmora_lm_"));
    EXPECT_TRUE(answer.body.contains("velmora_exporter_build_info{version=\""));
}

// --- the command line -------------------------------------------------------------------------

TEST(Serve, WrongCommandLinesStartNothing) {
    QTemporaryDir dir;
    const QString empty = dir.filePath("empty.txt");
    // Opening for writing creates the file, and the temporary QFile closes it at the end of the
    // statement, so it exists with nothing in it.
    QFile(empty).open(QIODevice::WriteOnly);
    // Has to live until the loop ends, since the last row needs its port to be in use.
    LoopbackPeer taken;  // an address another program listens at
    // Mistakes in the arguments and in the targets file share the usage code. An address that
    // can't be listened at has its own code, because there the command line is right and the
    // machine's state is not.
    const struct {
        const char* name;
        QStringList arguments;
        int code;
    } rows[] = {
        {"unknown option", {"--port", "5997"}, cli::kExitUsage},
        {"extra argument", {"http://127.0.0.1:5995"}, cli::kExitUsage},
        {"listen without port", {"--listen", "127.0.0.1"}, cli::kExitUsage},
        {"listen without address", {"--listen", ":5997"}, cli::kExitUsage},
        {"listen port out of range", {"--listen", "127.0.0.1:70000"}, cli::kExitUsage},
        {"no probes", {"--max-probes", "0"}, cli::kExitUsage},
        {"too many probes", {"--max-probes", "100000"}, cli::kExitUsage},
        {"no time", {"--timeout", "0"}, cli::kExitUsage},
        {"missing targets file", {"--targets", dir.filePath("none.txt")}, cli::kExitUsage},
        {"targets file is a folder", {"--targets", dir.path()}, cli::kExitUsage},
        {"empty targets file", {"--targets", empty}, cli::kExitUsage},
        {"address taken",
         {"--listen", QStringLiteral("127.0.0.1:%1").arg(taken.port())},
         cli::kServeCannotStart},
    };
    // Calls the command in this process and compares the code it returns, so each row has to fail
    // before any serving begins.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(cli::runServe(row.arguments), row.code);
    }
}

}  // namespace
}  // namespace velmora::test
