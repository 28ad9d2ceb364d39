// promtool, Prometheus' own checker, reads what the exporter writes: /probe for every state
// and kind of answer (hostile values too), /metrics with all of them as targets.
#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <memory>
#include <vector>

#include "ClosedPort.h"
#include "ExporterFixture.h"
#include "LoopbackPeer.h"

namespace velmora::test {
namespace {

// One scripted target: the name is for the test trace, the body decides what the peer answers.
struct Module {
    const char* name;
    QByteArray body;  // a 200 answer with this JSON body; empty: a closed port
};

// The raw strings keep their backslashes, so these are JSON escapes and the exporter's parser
// turns them into real quotes, newlines, a NUL and an ESC. Whole pieces are appended until the
// text reaches 10 KiB, so no escape is cut in half.
QByteArray hostileText() {
    QByteArray text = R"(\"quoted\" back\\slash \n line\r\n)";
    while (text.size() < 10 * 1024) text += R"(\\ \" \n \u0000 \u001b[31m Я )";
    return text;
}

// The order matters: urls_ follows it index by index, and the probe test counts on the modules
// without a status being the last two.
std::vector<Module> modules() {
    const QByteArray hostile = hostileText();
    return {
        {"not_configured", R"({"version":"2.1.0","status":"not_configured","inn":""})"},
        {"initialization", R"({"version":"2.1.0","status":"initialization","inn":"7700000000"})"},
        {"ready",
         R"({"version":"2.1.0","status":"ready","inn":"7700000000","lastSync":1700000000123})"},
        {"sync_error", R"({"version":"2.1.0","status":"sync_error","lastSync":1600000000000})"},
        {"failure", R"({"version":"2.1.0","status":"failure"})"},
        {"outside_the_five", R"({"status":"maintenance"})"},
        {"hostile", "{\"status\":\"" + hostile + "\",\"version\":\"" + hostile + "\",\"inn\":\"" +
                        hostile + "\",\"lastSync\":1}"},
        // Only these two give no status.
        {"not_a_status", "[]"},
        {"refused", {}},
    };
}

class Promtool : public ::testing::Test {
  protected:
    // A skip here also skips the test body, so the tests can rely on promtool_ being set and on
    // urls_ holding one address per module.
    void SetUp() override {
        promtool_ = QStandardPaths::findExecutable(QStringLiteral("promtool"));
        if (promtool_.isEmpty()) GTEST_SKIP() << "promtool is missing (scripts/deps.sh test)";
        for (const Module& m : modules()) {
            if (m.body.isEmpty()) {
                urls_.push_back(closedLoopbackUrl());
                continue;
            }
            peers_.push_back(std::make_unique<LoopbackPeer>());
            peers_.back()->setDefaultReply(LoopbackPeer::json200(m.body));
            urls_.push_back(peers_.back()->url());
        }
    }

    // promtool check metrics: its exit code 0 means no error and no lint problem.
    void expectAccepted(const QByteArray& exposition) {
        QProcess check;
        // Puts stderr into the same stream, so that readAll() shows promtool's complaints
        // whichever stream they went to.
        check.setProcessChannelMode(QProcess::MergedChannels);
        check.start(promtool_, {QStringLiteral("check"), QStringLiteral("metrics")});
        ASSERT_TRUE(check.waitForStarted(10'000));
        check.write(exposition);
        // promtool reads its input to the end, so without this it would go on waiting until the
        // time limit below.
        check.closeWriteChannel();
        ASSERT_TRUE(check.waitForFinished(30'000));
        EXPECT_EQ(check.exitCode(), 0) << check.readAll().toStdString();
    }

    QString promtool_;
    // Owns the peers for the whole test; the addresses in urls_ are of use only while they listen.
    std::vector<std::unique_ptr<LoopbackPeer>> peers_;
    std::vector<QString> urls_;
};

TEST_F(Promtool, AcceptsProbeForEveryKindOfModule) {
    ServedExporter exporter;
    const std::vector<Module> all = modules();
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].name);
        const auto answer = exporter.get(probePath(urls_[i]));
        ASSERT_EQ(answer.status, 200);
        // With nine modules, indexes 0 to 6 are up, and 7 (not_a_status) and 8 (refused) are down.
        const bool up = i + 2 < all.size();  // all but the last two
        // The newlines on both sides make this a whole-line match.
        EXPECT_TRUE(answer.body.contains(up ? "\nvelmora_lm_up 1\n" : "\nvelmora_lm_up 0\n"));
        expectAccepted(answer.body);
    }
}

TEST_F(Promtool, AcceptsMetricsWithEveryKindOfModuleAsTargets) {
    cli::serve::ExporterSettings settings;
    settings.targets = urls_;
    ServedExporter exporter(std::move(settings));
    const auto answer = exporter.get("/metrics");
    ASSERT_EQ(answer.status, 200);
    // A target that is down still gets its sample, so the count equals the number of targets.
    EXPECT_EQ(answer.body.count("velmora_lm_up{"), static_cast<qsizetype>(urls_.size()));
    expectAccepted(answer.body);
}

}  // namespace
}  // namespace velmora::test
