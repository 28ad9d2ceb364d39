// The window's workers without the window: the probe's answer reaches the UI thread, a worker
// frees itself, and nothing waits for a UI thread that has stopped taking hand-offs.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThread>
#include <memory>
#include <optional>

#include "ClosedPort.h"
#include "LoopbackPeer.h"
#include "TThread.h"
#include "uThreads.h"

using velmora::TThread;
using velmora::TThreadGetStatusLM;
using velmora::test::LoopbackPeer;

namespace {

constexpr int kGenerousMs = 20000;

struct Published {
    qint32 code;
    QString description;
    bool onUiThread;
};

// Starts a probe of `host` and runs the event loop until it has published and ended.
std::optional<Published> probe(const QString& host) {
    std::optional<Published> published;
    auto* worker = new TThreadGetStatusLM(
        std::make_shared<velmora::HttpClient>(), [&](qint32 code, const QString& description) {
            published =
                Published{code, description,
                          QThread::currentThread() == QCoreApplication::instance()->thread()};
        });
    worker->v_HostLM = host;
    worker->setFreeOnTerminate(true);
    worker->Start();
    QDeadlineTimer deadline(kGenerousMs);
    while (TThread::running() > 0 && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(TThread::running(), 0) << "the worker did not end";
    return published;
}

TEST(Threads, TheProbePublishesWhatTheModuleAnsweredOnTheUiThread) {
    struct Row {
        const char* name;
        LoopbackPeer::Reply reply;
        qint32 code;
        QString description;
    };
    const Row rows[] = {
        {"a status object", LoopbackPeer::json200(R"({"status":"ready"})"), 200,
         QStringLiteral(R"({"status":"ready"})")},
        {"another code", LoopbackPeer::http(503, "Service Unavailable", "busy"), 503,
         QStringLiteral("busy")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoopbackPeer peer;
        peer.enqueue(row.reply);
        const auto published = probe(peer.url());
        ASSERT_TRUE(published.has_value());
        EXPECT_EQ(published->code, row.code);
        EXPECT_EQ(published->description, row.description);
        EXPECT_TRUE(published->onUiThread);
    }
}

TEST(Threads, NoAnswerIsPublishedAsOne) {
    const auto published = probe(velmora::test::closedLoopbackUrl());
    ASSERT_TRUE(published.has_value());
    EXPECT_EQ(published->code, 1);
}

// Runs last in this binary: after the shut-down no hand-off runs, and a worker still ends.
TEST(Threads, AfterTheShutDownAWorkerEndsWithoutPublishing) {
    LoopbackPeer peer;
    peer.enqueue(LoopbackPeer::json200("{}"));
    TThread::shutdownHandOffs();
    bool published = false;
    auto* worker = new TThreadGetStatusLM(std::make_shared<velmora::HttpClient>(),
                                          [&](qint32, const QString&) { published = true; });
    worker->v_HostLM = peer.url();
    worker->setFreeOnTerminate(true);
    worker->Start();
    // Nobody turns the event loop here: a worker waiting for the UI thread would hang.
    EXPECT_TRUE(TThread::waitForAll(kGenerousMs));
    QCoreApplication::processEvents();
    EXPECT_FALSE(published);
}

}  // namespace
