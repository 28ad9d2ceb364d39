/*
 * Runs the HTTP client against LoopbackPeer servers on the same machine and checks both ends of
 * each exchange. A test typically queues a reply, prepares the client, sends a status or init
 * request, then compares what the peer recorded with the expected bytes and the returned
 * HttpResponse with the reply. Transport trouble is expected as a NetworkFailure, while an HTTP
 * error code is an ordinary response. The failure tests compare the Russian message texts, so
 * rewording a message means changing them here too.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "HttpClient.h"
#include "LocalModuleApi.h"
#include "LoopbackPeer.h"

using velmora::HttpClient;
using velmora::HttpResponse;
using velmora::NetworkFailure;
using velmora::test::LoopbackPeer;

namespace {

// A port that nothing listens on: bound once, then released.
quint16 closedPort() {
    // The return value is read before the peer is destroyed at the end of the function, so the
    // caller gets a port number whose listener is already gone.
    LoopbackPeer peer;
    return peer.port();
}

TEST(HttpClient, StatusRequestWireForm) {
    LoopbackPeer peer;
    peer.enqueue(LoopbackPeer::json200("{}"));
    HttpClient client;
    client.prepareRequest();
    QByteArray sink;
    velmora::sendStatusRequest(client, peer.url(), &sink);
    // The whole request is compared, so a header added to, dropped from or moved within the
    // normalized text fails the test. PORT stands where the real port would differ from run to
    // run. Content-Type is expected even though this GET has no body.
    EXPECT_EQ(peer.normalizedRequest(0),
              "GET /api/v2/status HTTP/1.1\r\n"
              "Host: 127.0.0.1:PORT\r\n"
              "Content-Type: application/json\r\n"
              "\r\n");
}

TEST(HttpClient, InitRequestWireFormAndNoAuthorizationAfterwards) {
    LoopbackPeer peer;
    peer.enqueue(LoopbackPeer::http(200, "OK", ""));
    peer.enqueue(LoopbackPeer::json200("{}"));
    HttpClient client;
    client.prepareRequest();
    // "p:q" in Base64 is cDpx, the value expected in the Authorization line below. The body
    // {"token":"t"} is 13 bytes long, which gives the expected Content-Length.
    client.setHeader("Authorization", velmora::basicCredentials("p", "q"));
    const QByteArray body = velmora::initBody(QStringLiteral("t"));
    const HttpResponse init = velmora::sendInitRequest(client, peer.url(), body);
    EXPECT_EQ(init.statusCode, 200);
    EXPECT_EQ(peer.normalizedRequest(0),
              "POST /api/v2/init HTTP/1.1\r\n"
              "Host: 127.0.0.1:PORT\r\n"
              "Content-Type: application/json\r\n"
              "Authorization: Basic cDpx\r\n"
              "Content-Length: 13\r\n"
              "\r\n"
              "{\"token\":\"t\"}");

    // The same client is prepared again without setting credentials. The Authorization header of
    // the init request must be gone by then, or the login would travel with each later status
    // request.
    client.prepareRequest();
    QByteArray sink;
    velmora::sendStatusRequest(client, peer.url(), &sink);
    EXPECT_FALSE(peer.normalizedRequest(1).contains("Authorization"));
}

TEST(HttpClient, ResponsesOfAnyCodeReachTheCaller) {
    struct Case {
        QByteArray statusLine;
        int code;
        QString reason;
    };
    // The 401 line ends in a blank with no reason after it and must give an empty phrase. The 418
    // line has an apostrophe, a comma and several blanks, so the phrase has to be taken whole and
    // not cut at a separator.
    const Case cases[] = {
        {"HTTP/1.1 200 OK", 200, QStringLiteral("OK")},
        {"HTTP/1.1 404 Not Found", 404, QStringLiteral("Not Found")},
        {"HTTP/1.1 500 Internal Server Error", 500, QStringLiteral("Internal Server Error")},
        {"HTTP/1.1 401 ", 401, QString()},
        {"HTTP/1.1 418 I'm a teapot, really", 418, QStringLiteral("I'm a teapot, really")},
        {"HTTP/1.1 204 No Content", 204, QStringLiteral("No Content")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statusLine.toStdString());
        LoopbackPeer peer;
        // A 204 answer carries no body by the HTTP standard, so that case sends none and expects
        // an empty one. The others send 14 bytes, and Content-Length is computed from the body to
        // match.
        const QByteArray body = c.code == 204 ? QByteArray() : QByteArray("<html>x</html>");
        peer.enqueue({c.statusLine + "\r\nContent-Type: text/html\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body});
        HttpClient client;
        client.prepareRequest();
        const HttpResponse r = velmora::sendStatusRequest(client, peer.url());
        EXPECT_EQ(r.statusCode, c.code);
        EXPECT_EQ(r.reasonPhrase, c.reason);
        EXPECT_EQ(r.body, body);
        // The reply spells the name Content-Type, so this also checks that the lookup ignores
        // letter case.
        EXPECT_EQ(r.header("content-type"), "text/html");
    }
}

TEST(HttpClient, BodyGoesToTheSinkFromItsStart) {
    LoopbackPeer peer;
    peer.enqueue(LoopbackPeer::json200("{\"a\":1}"));
    HttpClient client;
    client.prepareRequest();
    // The old content must be replaced, not appended to. When a sink is given the body goes there
    // alone, and the response's own body stays empty.
    QByteArray sink = "left over";
    const HttpResponse r = velmora::sendStatusRequest(client, peer.url(), &sink);
    EXPECT_EQ(sink, "{\"a\":1}");
    EXPECT_TRUE(r.body.isEmpty());
}

TEST(HttpClient, UrlIsPlainConcatenation) {
    LoopbackPeer peer;
    peer.setDefaultReply(LoopbackPeer::json200("{}"));
    HttpClient client;
    client.prepareRequest();
    // The path is added to the host as it stands: "/" followed by "/api/v2/status" gives the
    // double slash expected below, and "/lm" works as a path prefix. Nothing trims or normalizes
    // the join.
    velmora::sendStatusRequest(client, peer.url() + "/");
    velmora::sendStatusRequest(client, peer.url() + "/lm");
    // ASSERT rather than EXPECT, because the next lines index both recorded requests.
    ASSERT_EQ(peer.requestCount(), 2);
    EXPECT_TRUE(peer.requests()[0].startsWith("GET //api/v2/status HTTP/1.1\r\n"));
    EXPECT_TRUE(peer.requests()[1].startsWith("GET /lm/api/v2/status HTTP/1.1\r\n"));
}

// Hosts that must fail before anything is sent, with a failure text that says why.
TEST(HttpClient, UnusableHostsFailBeforeSending) {
    LoopbackPeer peer;
    const QString port = QString::number(peer.port());
    // Four of these carry the port of the live peer, so a client that guessed a scheme or cut the
    // address at the blank could really reach it, and the count at the end would show that.
    const QString hosts[] = {
        QStringLiteral("127.0.0.1:") + port,        // no scheme: no guessing
        QStringLiteral("localhost:") + port,
        QStringLiteral("ftp://127.0.0.1:") + port,  // only http and https
        QStringLiteral("file:///etc"),
        QStringLiteral("http://127.0.0.1:") + port + QStringLiteral(" x"),  // blank inside
        QString(),
    };
    for (const QString& host : hosts) {
        SCOPED_TRACE(host.toStdString());
        HttpClient client;
        client.prepareRequest();
        try {
            velmora::sendStatusRequest(client, host);
            ADD_FAILURE() << "no failure";
        } catch (const NetworkFailure& failure) {
            // The expected text means "Invalid host address". Only its beginning is fixed, so the
            // rest of the message may vary.
            EXPECT_TRUE(failure.message().startsWith(QStringLiteral("Неверный адрес хоста")))
                << failure.message().toStdString();
        }
    }
    EXPECT_EQ(peer.requestCount(), 0);
}

TEST(HttpClient, TransportFailuresAreNetworkFailuresInRussian) {
    struct Case {
        const char* name;
        LoopbackPeer::Reply reply;
        QString prefix;
    };
    // The first reply announces 100 body bytes but carries only 11. It shares its message,
    // "Connection to the server was interrupted", with the reply that has no bytes at all. The
    // last one is complete text but has no HTTP status line, and must be reported as a protocol
    // error instead.
    const Case cases[] = {
        {"cut in the middle of the body",
         {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"version\":"},
         QStringLiteral("Соединение с сервером прервано")},
        {"closed without an answer", {""}, QStringLiteral("Соединение с сервером прервано")},
        {"not HTTP at all", {"SSH-2.0-x\r\n\r\n"}, QStringLiteral("Сервер прислал ответ не по протоколу HTTP")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPeer peer;
        peer.enqueue(c.reply);
        HttpClient client;
        client.prepareRequest();
        try {
            velmora::sendStatusRequest(client, peer.url());
            ADD_FAILURE() << "no failure";
        } catch (const NetworkFailure& failure) {
            EXPECT_TRUE(failure.message().startsWith(c.prefix)) << failure.message().toStdString();
        }
    }

    // A refused connection needs a port without a listener, so it cannot be a row of the table,
    // where each case starts its own peer. The expected text means "Could not connect to the
    // server".
    HttpClient client;
    client.prepareRequest();
    try {
        velmora::sendStatusRequest(client, QStringLiteral("http://127.0.0.1:%1").arg(closedPort()));
        ADD_FAILURE() << "no failure";
    } catch (const NetworkFailure& failure) {
        EXPECT_TRUE(failure.message().startsWith(QStringLiteral("Не удалось подключиться к серверу: ")))
            << failure.message().toStdString();
    }
}

TEST(HttpClient, SilentServerTimesOut) {
    LoopbackPeer peer;
    peer.enqueue({{}, 0, true});
    HttpClient client;
    // With the production wait this test would take a minute.
    client.setTimeouts(60, 1);  // production waits 60 s for a silent transfer
    client.prepareRequest();
    try {
        velmora::sendStatusRequest(client, peer.url());
        ADD_FAILURE() << "no failure";
    } catch (const NetworkFailure& failure) {
        // The text means "The server did not answer in time", which keeps a silent server apart
        // from a refused or broken connection.
        EXPECT_TRUE(failure.message().startsWith(QStringLiteral("Сервер не ответил вовремя")))
            << failure.message().toStdString();
    }
}

TEST(HttpClient, RedirectsAreNotFollowed) {
    // A second live peer serves as the redirect's destination, so a followed redirect would show
    // up in its request count. The init request carries credentials and a body, which must not be
    // passed on to an address the first server names.
    LoopbackPeer target;
    LoopbackPeer peer;
    peer.enqueue(LoopbackPeer::http(302, "Found", "", "text/plain",
                                    {"Location: " + target.url().toUtf8() + "/steal"}));
    HttpClient client;
    client.prepareRequest();
    client.setHeader("Authorization", "Basic c2VjcmV0");
    const HttpResponse r = velmora::sendInitRequest(client, peer.url(), "{}");
    EXPECT_EQ(r.statusCode, 302);
    EXPECT_EQ(target.requestCount(), 0);
}

TEST(HttpClient, CancelEndsAHangingRequestAtOnce) {
    LoopbackPeer peer;
    peer.enqueue({{}, 0, true});
    auto client = std::make_shared<HttpClient>();
    client->prepareRequest();
    // The request blocks, so it runs on its own thread while this one cancels it. The lambda holds
    // its own shared pointer and a copy of the URL. An unexpected success returns an empty string,
    // which fails the comparison below.
    auto pending = std::async(std::launch::async, [client, url = peer.url()] {
        try {
            velmora::sendStatusRequest(*client, url);
            return QString();
        } catch (const NetworkFailure& failure) {
            return failure.message();
        }
    });
    // Cancelling before the request has reached the peer would test a different case, so this
    // waits until the peer has seen it.
    ASSERT_TRUE(peer.waitForRequests(1, 10000));
    client->cancel();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // The text means "Request cancelled." and is compared whole, so a cancelled request cannot
    // pass for a time-out or a broken connection.
    EXPECT_EQ(pending.get(), QStringLiteral("Запрос отменён."));
    // And every later request fails without being sent.
    EXPECT_THROW(velmora::sendStatusRequest(*client, peer.url()), NetworkFailure);
    // Still only the first request: the cancelled state outlasts the call it ended, and the second
    // attempt never reached the peer.
    EXPECT_EQ(peer.requestCount(), 1);
}

}  // namespace
