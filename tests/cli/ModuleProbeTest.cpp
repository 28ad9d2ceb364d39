// One module asked for its status as data, and many asked at once with the results in order.
#include <gtest/gtest.h>

#include <QDateTime>
#include <memory>
#include <thread>

#include "ClosedPort.h"
#include "HttpClient.h"
#include "LoopbackPeer.h"
#include "ModuleProbe.h"
#include "ProbePool.h"
#include "SocketCompat.h"

using namespace velmora::cli;
using velmora::FailureCause;
using velmora::HttpClient;
using velmora::test::LoopbackPeer;

TEST(ModuleProbe, ReadsTheAnswerAsTheStatusCommandDoes) {
    struct Row {
        const char* name;
        LoopbackPeer::Reply reply;
        bool ok;
        std::optional<QString> status, version, inn;
        std::optional<qint64> lastSync;
        ProbeFailure failure;
    };
    const Row rows[] = {
        {"all four",
         LoopbackPeer::json200(R"({"version":"1.2","status":"ready",)"
                               R"("lastSync":1700000012345,"inn":"7700000000"})"),
         true, QStringLiteral("ready"), QStringLiteral("1.2"), QStringLiteral("7700000000"),
         1700000012345, ProbeFailure::None},
        // The Status command looks at the body whatever the code.
        {"500 with a status object", LoopbackPeer::http(500, "Oops", R"({"status":"failure"})"),
         true, QStringLiteral("failure"), std::nullopt, std::nullopt, std::nullopt,
         ProbeFailure::None},
        {"numbers as written, lastSync as a string",
         LoopbackPeer::json200(
             R"({"version":1.50,"status":null,"inn":7700000000,"lastSync":"-1500"})"),
         true, QString(), QStringLiteral("1.50"), QStringLiteral("7700000000"), -1500,
         ProbeFailure::None},
        {"lastSync with a fraction", LoopbackPeer::json200(R"({"status":"ready","lastSync":1.5})"),
         true, QStringLiteral("ready"), std::nullopt, std::nullopt, std::nullopt,
         ProbeFailure::None},
        {"404 with HTML", LoopbackPeer::http(404, "Not Found", "<html></html>", "text/html"), false,
         std::nullopt, std::nullopt, std::nullopt, std::nullopt, ProbeFailure::NotStatus},
        {"a JSON array", LoopbackPeer::json200(R"(["ready"])"), false, std::nullopt, std::nullopt,
         std::nullopt, std::nullopt, ProbeFailure::NotStatus},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoopbackPeer peer;
        peer.enqueue(row.reply);
        HttpClient client;
        const ModuleProbeResult r = probeModule(client, peer.url());
        EXPECT_EQ(r.url, peer.url());
        EXPECT_EQ(r.ok, row.ok);
        EXPECT_EQ(r.failure, row.failure);
        EXPECT_EQ(r.status, row.status);
        EXPECT_EQ(r.version, row.version);
        EXPECT_EQ(r.inn, row.inn);
        EXPECT_EQ(r.lastSync, row.lastSync);
        EXPECT_EQ(r.error.isEmpty(), row.ok);
        if (row.failure == ProbeFailure::NotStatus) {
            EXPECT_EQ(r.error, QStringLiteral("Некорректный ответ сервера"));
        }
        // The window's status request, byte for byte.
        EXPECT_EQ(peer.normalizedRequest(0),
                  "GET /api/v2/status HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n"
                  "Content-Type: application/json\r\n\r\n");
    }
}

TEST(ModuleProbe, AHostileValueIsCutLikeTheReportsValues) {
    LoopbackPeer peer;
    peer.enqueue(LoopbackPeer::json200("{\"status\":\"ready\",\"version\":\"" +
                                       QByteArray(100000, 'v') + "\"}"));
    HttpClient client;
    const ModuleProbeResult r = probeModule(client, peer.url());
    ASSERT_TRUE(r.version);
    EXPECT_EQ(r.version->size(), 1025);
    EXPECT_TRUE(r.version->endsWith(QChar(0x2026)));
}

TEST(ModuleProbe, FailuresAreDataWithTheWindowsText) {
    HttpClient client;
    const QString refusedUrl = velmora::test::closedLoopbackUrl();
    const ModuleProbeResult refused = probeModule(client, refusedUrl);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.failure, ProbeFailure::Network);
    EXPECT_EQ(refused.cause, FailureCause::NotListening);
    EXPECT_EQ(firstLine(refused.error),
              QStringLiteral("Не удалось подключиться к ЛМ по адресу %1. Проверьте, что ЛМ "
                             "запущен и что адрес и порт указаны верно.")
                  .arg(refusedUrl));
    EXPECT_TRUE(refused.error.contains(QStringLiteral("\nПодробности: ")));

    // A module that takes the connection and never answers: the time-out ends it.
    LoopbackPeer silent;
    silent.enqueue({.bytes = {}, .hang = true});
    const ModuleProbeResult late = probeModule(client, silent.url(), std::chrono::seconds(1));
    EXPECT_EQ(late.cause, FailureCause::TimedOut);
    EXPECT_TRUE(late.error.startsWith(
        QStringLiteral("ЛМ по адресу %1 не прислал ответ вовремя.").arg(silent.url())))
        << late.error.toStdString();
    EXPECT_GE(late.duration, std::chrono::milliseconds(900));

    // The client serves the next request after both.
    LoopbackPeer peer;
    peer.enqueue(LoopbackPeer::json200(R"({"status":"ready"})"));
    EXPECT_TRUE(probeModule(client, peer.url()).ok);
}

TEST(ModuleProbe, TheTimeOutCutsTheClientsOwnLimitsOnly) {
    // Nothing but the limits of the client is looked at. The probe gets its time-out to the
    // millisecond (a floor to whole seconds took up to 1 s from it); the text rounds up.
    HttpClient client;
    LoopbackPeer peer;
    peer.enqueue({.bytes = {}, .hang = true});
    const auto r = probeModule(client, peer.url(), std::chrono::milliseconds(1500));
    EXPECT_EQ(r.cause, FailureCause::TimedOut);
    EXPECT_GE(r.duration, std::chrono::milliseconds(1400));
    EXPECT_TRUE(r.error.contains(QStringLiteral("2 с"))) << r.error.toStdString();
}

TEST(ModuleProbe, ClosesTheConnectionAModuleWouldKeep) {
    // A module that keeps its connections open: a fleet probe asks it once, so a kept
    // connection would only hold a socket on both ends until something evicts it.
    namespace net = velmora::test::net;
    net::startUp();
    const net::Socket listener = net::open(AF_INET, SOCK_STREAM);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    net::Length length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    bool closedAfterAnswer = false;
    std::thread module([&] {
        const net::Socket c = ::accept(listener, nullptr, nullptr);
        QByteArray request;
        char buffer[1024];
        while (!request.contains("\r\n\r\n")) {
            const auto n = ::recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            request.append(buffer, n);
        }
        const QByteArray answer =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 18\r\n\r\n"
            R"({"status":"ready"})";
        ::send(c, answer.constData(), static_cast<int>(answer.size()), net::kNoSignal);
        pollfd wait = net::pollOf(c, POLLIN);
        closedAfterAnswer = net::poll(&wait, 1, 5000) == 1 && ::recv(c, buffer, 1, 0) == 0;
        net::close(c);
    });
    HttpClient client;  // alive until the module has looked
    const auto r =
        probeModule(client, QStringLiteral("http://127.0.0.1:%1").arg(ntohs(address.sin_port)));
    module.join();
    net::close(listener);
    EXPECT_EQ(r.status, QStringLiteral("ready"));
    EXPECT_TRUE(closedAfterAnswer);
}

TEST(ModuleProbe, IsoUtcWhereTheReportShowsADate) {
    EXPECT_EQ(isoUtc(1700000012345), QStringLiteral("2023-11-14T22:13:32.345Z"));
    EXPECT_EQ(isoUtc(-1500), QStringLiteral("1969-12-31T23:59:58.500Z"));
    EXPECT_EQ(isoUtc(-62135596800000LL), QStringLiteral("0001-01-01T00:00:00.000Z"));
    EXPECT_EQ(isoUtc(253402300800000LL), std::nullopt);  // year 10000: "Unknown" in the report
}

TEST(ProbePool, ResultsComeInInputOrderWhateverTheirSpeed) {
    // Peers that answer late come first; a refused port sits in between.
    constexpr int kModules = 12;
    std::vector<std::unique_ptr<LoopbackPeer>> peers;
    QStringList urls;
    for (int i = 0; i < kModules; ++i) {
        if (i == 5) {
            urls << velmora::test::closedLoopbackUrl();
            continue;
        }
        auto peer = std::make_unique<LoopbackPeer>();
        LoopbackPeer::Reply reply = LoopbackPeer::json200(
            QStringLiteral(R"({"status":"ready","inn":"%1"})").arg(i).toUtf8());
        reply.delayMs = (kModules - i) * 30;
        peer->enqueue(reply);
        urls << peer->url();
        peers.push_back(std::move(peer));
    }
    for (const int jobs : {1, 4, 32}) {
        SCOPED_TRACE(jobs);
        for (auto& peer : peers) {
            LoopbackPeer::Reply reply = LoopbackPeer::json200(R"({"status":"ready","inn":"x"})");
            peer->setDefaultReply(reply);
        }
        qsizetype given = 0;
        QStringList order;
        int waits = 0;
        ProbeRun run;
        run.jobs = jobs;
        run.window = 3;  // smaller than the list: new requests wait for the earliest result
        run.next = [&]() -> std::optional<QString> {
            if (given == urls.size()) return std::nullopt;
            return urls[given++];
        };
        run.done = [&](const ModuleProbeResult& r) { order << r.url; };
        run.waiting = [&] { ++waits; };
        runProbes(run);
        EXPECT_EQ(order, urls);
        EXPECT_GT(waits, 0);
    }
}

TEST(ProbePool, SilentModulesWaitSideBySideNotInTurn) {
    // Fast modules first, given slowly (a list read from a slow pipe) so that the workers
    // idle between them, then silent ones at once: by the time the first silent one's
    // time-out ends, every silent one must have had its request, each on a worker of its own.
    constexpr int kFast = 40, kSilent = 6;
    std::vector<std::unique_ptr<LoopbackPeer>> fast, silent;
    QStringList urls;
    for (int i = 0; i < kFast + kSilent; ++i) {
        auto peer = std::make_unique<LoopbackPeer>();
        if (i < kFast) {
            peer->setDefaultReply(LoopbackPeer::json200(R"({"status":"ready"})"));
        } else {
            peer->setDefaultReply({.bytes = {}, .hang = true});
        }
        urls << peer->url();
        (i < kFast ? fast : silent).push_back(std::move(peer));
    }
    qsizetype given = 0;
    int asked = -1;
    ProbeRun run;
    run.jobs = kSilent + 2;
    run.timeout = std::chrono::seconds(1);
    run.next = [&]() -> std::optional<QString> {
        if (given == urls.size()) return std::nullopt;
        if (given < kFast) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return urls[given++];
    };
    run.done = [&](const ModuleProbeResult& r) {
        if (r.ok || asked >= 0) return;
        asked = 0;
        for (const auto& peer : silent) asked += peer->requestCount();
    };
    runProbes(run);
    EXPECT_EQ(asked, kSilent);
}
