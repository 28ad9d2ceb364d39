#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QRegularExpression>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include "ClosedPort.h"
#include "HttpClient.h"
#include "LocalModuleApi.h"
#include "LoopbackPeer.h"
#include "NetworkFailureText.h"

// Readable texts in failure reports.
void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

using velmora::HttpClient;
using velmora::HttpResponse;
using velmora::kMaxAnswerBodyBytes;
using velmora::NetworkFailure;
using velmora::test::LoopbackPeer;

namespace {

using velmora::FailureCause;
using velmora::FailureLimit;
using velmora::NetworkFailureData;

// What made a status request fail, as data (its words for the user: NetworkFailureTextTest),
// or nothing when it did not fail.
std::optional<NetworkFailureData> failureOf(HttpClient& client, const QString& url,
                                            QByteArray* sink = nullptr) {
    client.prepareRequest();
    try {
        velmora::sendStatusRequest(client, url, sink);
    } catch (const NetworkFailure& failure) {
        return failure.data();
    }
    return std::nullopt;
}

// A failure's cause in a test's output.
std::string causeOf(const std::optional<NetworkFailureData>& failure) {
    return failure ? "cause " + std::to_string(static_cast<int>(failure->cause)) + ", limit " +
                         std::to_string(static_cast<int>(failure->limit)) + ", " +
                         failure->detail.toStdString()
                   : "no failure";
}

QByteArray answerHead(const QByteArray& headers) {
    return "HTTP/1.1 200 OK\r\n" + headers + "Connection: close\r\n\r\n";
}

// A listening socket whose accept queue is full: the kernel drops every further SYN, so a
// connection attempt waits until the client gives up.
class FullBacklog {
  public:
    FullBacklog() {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listen_, 0) != 0)
            return;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        filler_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), len);
    }
    ~FullBacklog() {
        close(filler_);
        close(listen_);
    }
    quint16 port() const { return port_; }

  private:
    int listen_ = -1;
    int filler_ = -1;
    quint16 port_ = 0;
};

TEST(HttpClient, StatusRequestWireForm) {
    LoopbackPeer peer;
    peer.enqueue(LoopbackPeer::json200("{}"));
    HttpClient client;
    client.prepareRequest();
    QByteArray sink;
    velmora::sendStatusRequest(client, peer.url(), &sink);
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
        const QByteArray body = c.code == 204 ? QByteArray() : QByteArray("<html>x</html>");
        peer.enqueue({c.statusLine + "\r\nContent-Type: text/html\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body});
        HttpClient client;
        client.prepareRequest();
        const HttpResponse r = velmora::sendStatusRequest(client, peer.url());
        EXPECT_EQ(r.statusCode, c.code);
        EXPECT_EQ(r.reasonPhrase, c.reason);
        EXPECT_EQ(r.body, body);
        EXPECT_EQ(r.header("content-type"), "text/html");
    }
}

TEST(HttpClient, BodyGoesToTheSinkFromItsStart) {
    LoopbackPeer peer;
    peer.enqueue(LoopbackPeer::json200("{\"a\":1}"));
    HttpClient client;
    client.prepareRequest();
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
    velmora::sendStatusRequest(client, peer.url() + "/");
    velmora::sendStatusRequest(client, peer.url() + "/lm");
    ASSERT_EQ(peer.requestCount(), 2);
    EXPECT_TRUE(peer.requests()[0].startsWith("GET //api/v2/status HTTP/1.1\r\n"));
    EXPECT_TRUE(peer.requests()[1].startsWith("GET /lm/api/v2/status HTTP/1.1\r\n"));
}

// Hosts that must fail before anything is sent, each for its cause, with what its message
// needs: the address to suggest, the scheme or the parser's words.
TEST(HttpClient, UnusableHostsFailBeforeSending) {
    LoopbackPeer peer;
    const QString port = QString::number(peer.port());
    const QString fallback;  // nothing that reads as a host: the message has its own example
    struct Case {
        QString host;
        FailureCause cause;
        QString address{};  // NoScheme: the example made of the admin's own host
        QString detail{};
    };
    const Case cases[] = {
        // No scheme: no guessing, and an example made of the admin's own host.
        {QStringLiteral("127.0.0.1:") + port, FailureCause::NoScheme, "http://127.0.0.1:" + port},
        {QStringLiteral("localhost:") + port, FailureCause::NoScheme, "http://localhost:" + port},
        {QStringLiteral("lm-kassa1:5995/"), FailureCause::NoScheme, "http://lm-kassa1:5995"},
        {QStringLiteral("admin:secret@lm:5995"), FailureCause::NoScheme, "http://lm:5995"},
        {QStringLiteral("[::1]:5995"), FailureCause::NoScheme, "http://[::1]:5995"},
        {QStringLiteral("Pa$$w0rd!"), FailureCause::NoScheme, fallback},
        {QStringLiteral("http:/127.0.0.1:") + port, FailureCause::NoScheme, fallback},
        {QString(), FailureCause::NoScheme, fallback},
        {QStringLiteral(" 127.0.0.1"), FailureCause::NoScheme, fallback},
        // Only http and https.
        {QStringLiteral("ftp://127.0.0.1:") + port,
         FailureCause::UnsupportedScheme,
         {},
         QStringLiteral("ftp")},
        {QStringLiteral("file:///etc"),
         FailureCause::UnsupportedScheme,
         {},
         QStringLiteral("file")},
        {QStringLiteral("http://127.0.0.1:") + port + QStringLiteral(" x"),  // blank inside
         FailureCause::MalformedUrl,
         {},
         QStringLiteral("Port number was not a decimal number between 0 and 65535")},
        {QStringLiteral("http://:5995"),
         FailureCause::MalformedUrl,
         {},
         QStringLiteral("No host part in the URL")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host.toStdString());
        HttpClient client;
        const std::optional<NetworkFailureData> failure = failureOf(client, c.host);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->cause, c.cause) << causeOf(failure);
        if (c.cause == FailureCause::NoScheme) {
            EXPECT_EQ(failure->address, c.address);
        }
        if (!c.detail.isEmpty()) {
            EXPECT_EQ(failure->detail, c.detail);
        }
    }
    EXPECT_EQ(peer.requestCount(), 0);
}

// Each way a request fails, told apart by its cause and the bound that ended it, with the
// address as typed and libcurl's words for the details. (Their words for the user:
// NetworkFailureTextTest; how a box lays the address out: tests/app.)
struct TransportRow {
    const char* name;
    // The host to ask; `backlog` is the port of a listener whose backlog is full.
    std::function<QString(LoopbackPeer&, quint16 backlog)> host;
    LoopbackPeer::Reply reply;  // what the peer answers
    std::function<void(HttpClient&)> setUp;
    FailureCause cause;
    FailureLimit limit = FailureLimit::None;
};

void PrintTo(const TransportRow& row, std::ostream* os) { *os << row.name; }

QString plain(LoopbackPeer& p, quint16) { return p.url(); }

const TransportRow kTransportRows[] = {
    {"NothingListens",
     [](LoopbackPeer&, quint16) {
         return QStringLiteral("http://127.0.0.1:%1").arg(velmora::test::closedLoopbackPort());
     },
     {},
     {},
     FailureCause::NotListening},
    {"HttpsTypedForAnHttpModule",
     [](LoopbackPeer& p, quint16) { return QStringLiteral("https://127.0.0.1:%1").arg(p.port()); },
     LoopbackPeer::json200("{}"),
     {},
     FailureCause::HttpsToPlainHttp},
    // An empty label: the resolver refuses the name without asking any server.
    {"ANameThatDoesNotResolve",
     [](LoopbackPeer&, quint16) { return QStringLiteral("http://lm-kassa1..local:5995"); },
     {},
     {},
     FailureCause::UnknownHost},
    {"SilentAfterConnecting",
     plain,
     {{}, 0, true},
     [](HttpClient& c) { c.setTimeouts(60, 1); },
     FailureCause::TimedOut,
     FailureLimit::IdleTime},
    {"NoConnectionWithinTheTime",
     [](LoopbackPeer&, quint16 backlog) {
         return QStringLiteral("http://127.0.0.1:%1").arg(backlog);
     },
     {},
     [](HttpClient& c) { c.setTimeouts(1, 60); },
     FailureCause::TimedOut,
     FailureLimit::ConnectTime},
    {"CutInTheMiddleOfTheBody",
     plain,
     {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"version\":"},
     {},
     FailureCause::ConnectionCut},
    {"ClosedWithoutAnAnswer", plain, {""}, {}, FailureCause::ConnectionCut},
    {"NotHttpAtAll", plain, {"SSH-2.0-x\r\n\r\n"}, {}, FailureCause::NotHttp},
    {"AnswerTooLarge",
     plain,
     {answerHead("Content-Length: 2000000\r\n"), 0, false, 2000000},
     {},
     FailureCause::TooLarge,
     FailureLimit::BodyBytes},
};

class TransportFailure : public ::testing::TestWithParam<TransportRow> {};

TEST_P(TransportFailure, ItsCauseAndTheAddressAsTyped) {
    const TransportRow& c = GetParam();
    FullBacklog backlog;
    ASSERT_NE(backlog.port(), 0);
    LoopbackPeer peer;
    peer.enqueue(c.reply);
    HttpClient client;
    if (c.setUp) c.setUp(client);
    const QString host = c.host(peer, backlog.port());
    const std::optional<NetworkFailureData> failure = failureOf(client, host);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->cause, c.cause) << causeOf(failure);
    EXPECT_EQ(failure->limit, c.limit) << causeOf(failure);
    EXPECT_EQ(failure->address, host);
    // libcurl's words, where no bound of ours says it all.
    if (c.limit == FailureLimit::None) {
        EXPECT_FALSE(failure->detail.isEmpty());
    }
}

INSTANTIATE_TEST_SUITE_P(Causes, TransportFailure, ::testing::ValuesIn(kTransportRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A drip of bytes passes the idle rule; the request still ends at the total deadline.
TEST(HttpClient, SlowDripEndsAtTheTotalDeadline) {
    LoopbackPeer peer;
    peer.enqueue({answerHead("Content-Length: 1000\r\n"), 0, false, 1000, ' ', 2, 1000});
    peer.enqueue(LoopbackPeer::json200("{}"));
    auto client = std::make_shared<HttpClient>();
    client->setTimeouts(60, 60, 1);  // production: 180 s in all
    auto pending = std::async(std::launch::async,
                              [client, url = peer.url()] { return failureOf(*client, url); });
    if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the request outlived its total deadline";
        client->cancel();
    }
    const std::optional<NetworkFailureData> failure = pending.get();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->cause, FailureCause::TimedOut) << causeOf(failure);
    EXPECT_EQ(failure->limit, FailureLimit::TotalTime) << causeOf(failure);
    client->setTimeouts(60, 60);
    QByteArray sink;
    EXPECT_FALSE(failureOf(*client, peer.url(), &sink));
    EXPECT_EQ(sink, "{}");
}

// The idle limit is a wait, not an average rate: a module that sends a byte now and then,
// each wait below the limit, is waited for until the total deadline; only a silence as long
// as the limit ends the request early. Each row runs with short limits.
struct IdleRow {
    const char* name;
    LoopbackPeer::Reply reply;
    long idleSeconds, totalSeconds;
    FailureLimit limit;  // the bound that ends the request; None: it succeeds with "{}"
    long limitSeconds = 0;
};

void PrintTo(const IdleRow& row, std::ostream* os) { *os << row.name; }

const IdleRow kIdleRows[] = {
    // A byte every 1.2 s is less than a byte a second on average over the 3 s limit.
    {"BodyDrippedSlowerThanAByteASecondEndsAtTheTotalDeadline",
     {answerHead("Content-Length: 100\r\n"), 0, false, 100, 'x', 1, 1200},
     3,
     6,
     FailureLimit::TotalTime,
     6},
    // libcurl counts a header line only once it is whole: the bytes on the socket count.
    {"HeaderLineDrippedAByteAtATimeIsWaitedFor",
     {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Drip: ", 0, false, 4, 'x', 1, 1200,
      "\r\nConnection: close\r\n\r\n{}"},
     3,
     30,
     FailureLimit::None},
    {"SilenceBeforeTheAnswerEndsAtTheIdleLimit", {{}, 0, true}, 1, 30, FailureLimit::IdleTime, 1},
    {"SilenceInTheMiddleOfTheBodyEndsAtTheIdleLimit",
     {answerHead("Content-Length: 10\r\n") + "{\"a\":", 0, true},
     1,
     30,
     FailureLimit::IdleTime,
     1},
};

class HttpClientIdle : public ::testing::TestWithParam<IdleRow> {};

TEST_P(HttpClientIdle, WaitsForSilenceNotForAnAverageRate) {
    const IdleRow& row = GetParam();
    LoopbackPeer peer;
    peer.enqueue(row.reply);
    auto client = std::make_shared<HttpClient>();
    client->setTimeouts(60, row.idleSeconds, row.totalSeconds);
    QByteArray sink;
    auto pending = std::async(std::launch::async, [client, url = peer.url(), &sink] {
        return failureOf(*client, url, &sink);
    });
    if (pending.wait_for(std::chrono::seconds(row.totalSeconds + 20)) !=
        std::future_status::ready) {
        ADD_FAILURE() << "the request outlived its total deadline";
        client->cancel();
    }
    const std::optional<NetworkFailureData> failure = pending.get();
    if (row.limit == FailureLimit::None) {
        EXPECT_FALSE(failure) << causeOf(failure);
        EXPECT_EQ(sink.toStdString(), "{}");
        return;
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->cause, FailureCause::TimedOut) << causeOf(failure);
    EXPECT_EQ(failure->limit, row.limit) << causeOf(failure);
    EXPECT_EQ(failure->limitSeconds, row.limitSeconds);
}

INSTANTIATE_TEST_SUITE_P(Rows, HttpClientIdle, ::testing::ValuesIn(kIdleRows),
                         [](const ::testing::TestParamInfo<IdleRow>& info) {
                             return std::string(info.param.name);
                         });

// A user name or password in the host text never reaches the wire (libcurl would send it as
// Basic credentials on every request) nor a message: the request is refused before sending.
TEST(HttpClient, CredentialsInTheHostTextAreRefusedBeforeSending) {
    LoopbackPeer peer;
    peer.setDefaultReply(LoopbackPeer::json200("{}"));
    const QString port = QString::number(peer.port());
    const QString secret = QStringLiteral("FAKE-HOST-SECRET");
    const std::pair<const char*, QString> rows[] = {
        {"user and password", "http://FAKE-USER:" + secret + "@127.0.0.1:" + port},
        {"user alone", "http://" + secret + "@127.0.0.1:" + port},
        {"password alone", "http://:" + secret + "@127.0.0.1:" + port},
        {"an empty user-info", "http://@127.0.0.1:" + port},
        {"scheme in capitals", "HTTP://FAKE-USER:" + secret + "@127.0.0.1:" + port + "/lm"},
        {"login options", "http://FAKE-USER;AUTH=" + secret + "@127.0.0.1:" + port},
    };
    HttpClient client;
    for (const auto& [name, host] : rows) {
        SCOPED_TRACE(name);
        client.prepareRequest();
        QByteArray sink;
        const std::optional<NetworkFailureData> failure = failureOf(client, host, &sink);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->cause, FailureCause::CredentialsInHost) << causeOf(failure);
        EXPECT_EQ(failure->address, "http://127.0.0.1:" + port);
        EXPECT_FALSE(velmora::networkFailureText(NetworkFailure(*failure)).contains(secret));
        client.prepareRequest();
        client.setHeader("Authorization", velmora::basicCredentials("p", "q"));
        EXPECT_THROW(velmora::sendInitRequest(client, host, "{}"), NetworkFailure);
    }
    EXPECT_EQ(peer.requestCount(), 0);

    // Without them the same host is asked as usual, with no Authorization of its own.
    client.prepareRequest();
    QByteArray sink;
    EXPECT_FALSE(failureOf(client, peer.url(), &sink));
    EXPECT_EQ(peer.normalizedRequest(0),
              "GET /api/v2/status HTTP/1.1\r\n"
              "Host: 127.0.0.1:PORT\r\n"
              "Content-Type: application/json\r\n"
              "\r\n");
}

// Answers of any size or shape: past a bound the request fails with memory given back, and
// the same client serves the next request.
TEST(HttpClient, HostileAnswersAreBoundedAndTheClientGoesOn) {
    const QByteArray bomb = LoopbackPeer::gzipOfZeros(100 * 1024 * 1024);
    ASSERT_LT(bomb.size(), kMaxAnswerBodyBytes);
    QByteArray manyLines, longLines, informational;
    for (int i = 0; i < 150; ++i) manyLines += "X-Line-" + QByteArray::number(i) + ": x\r\n";
    for (int i = 0; i < 2; ++i) longLines += "X-Long: " + QByteArray(40 * 1024, 'x') + "\r\n";
    for (int i = 0; i < 200; ++i) informational += "HTTP/1.1 100 Continue\r\n\r\n";
    const FailureCause tooLarge = FailureCause::TooLarge;
    const FailureCause notHttp = FailureCause::UnaskedEncoding;
    const qint64 cap = kMaxAnswerBodyBytes;
    struct Case {
        const char* name;
        LoopbackPeer::Reply reply;
        FailureCause failure;
    };
    const Case cases[] = {
        {"one byte over the cap",
         {answerHead("Content-Length: " + QByteArray::number(cap + 1) + "\r\n"), 0, false, cap + 1},
         tooLarge},
        {"500 MB with its length",
         {answerHead("Content-Length: 500000000\r\n"), 0, false, 500000000},
         tooLarge},
        {"without end", {answerHead("Content-Type: application/json\r\n"), 0, false, -1}, tooLarge},
        {"gzip bomb as a transfer coding",
         {answerHead("Transfer-Encoding: gzip\r\n") + bomb},
         notHttp},
        {"gzip bomb before chunked",
         {answerHead("Transfer-Encoding: gzip, chunked\r\n") + QByteArray::number(bomb.size(), 16) +
          "\r\n" + bomb + "\r\n0\r\n\r\n"},
         notHttp},
        {"150 header lines", {answerHead(manyLines) + "{}"}, tooLarge},
        {"80 KiB of header lines", {answerHead(longLines) + "{}"}, tooLarge},
        {"one header line of 200 KiB",
         {answerHead("X-Long: " + QByteArray(200 * 1024, 'x') + "\r\n") + "{}"},
         tooLarge},
        {"interim answers without end", {informational + answerHead("") + "{}"}, tooLarge},
    };
    LoopbackPeer peer;
    HttpClient client;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        peer.enqueue(c.reply);
        peer.enqueue(LoopbackPeer::json200(R"({"status":"ready"})"));
        QByteArray sink = "left over";
        const std::optional<NetworkFailureData> failure = failureOf(client, peer.url(), &sink);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->cause, c.failure) << causeOf(failure);
        EXPECT_EQ(sink.capacity(), 0) << "memory given back";
        EXPECT_FALSE(failureOf(client, peer.url(), &sink));
        EXPECT_EQ(sink, R"({"status":"ready"})");
    }

    // Within the bounds, the body arrives as sent: nothing inflated, chunks joined.
    struct Fine {
        const char* name;
        LoopbackPeer::Reply reply;
        QByteArray body;
    };
    const Fine fine[] = {
        {"exactly the cap",
         {answerHead("Content-Length: " + QByteArray::number(cap) + "\r\n"), 0, false, cap, 'x'},
         QByteArray(cap, 'x')},
        {"gzip bomb as a content coding stays as sent",
         LoopbackPeer::http(200, "OK", bomb, "application/json", {"Content-Encoding: gzip"}), bomb},
        {"chunked", {answerHead("Transfer-Encoding: chunked\r\n") + "2\r\n{}\r\n0\r\n\r\n"}, "{}"},
        {"a header block of exactly 100 lines",
         {answerHead(manyLines.left(manyLines.indexOf("X-Line-97:"))) + "{}"},
         "{}"},
    };
    for (const Fine& c : fine) {
        SCOPED_TRACE(c.name);
        peer.enqueue(c.reply);
        QByteArray sink;
        EXPECT_FALSE(failureOf(client, peer.url(), &sink));
        EXPECT_EQ(sink.size(), c.body.size());
        EXPECT_TRUE(sink == c.body);
    }
    // The probe keeps the body in the response: the same cap holds there.
    peer.enqueue({answerHead(""), 0, false, -1});
    EXPECT_THROW(velmora::sendStatusRequest(client, peer.url()), NetworkFailure);
}

TEST(HttpClient, SilentServerTimesOut) {
    LoopbackPeer peer;
    peer.enqueue({{}, 0, true});
    HttpClient client;
    client.setTimeouts(60, 1);  // production waits 60 s for a silent transfer
    const std::optional<NetworkFailureData> failure = failureOf(client, peer.url());
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->cause, FailureCause::TimedOut) << causeOf(failure);
    EXPECT_EQ(failure->limit, FailureLimit::IdleTime) << causeOf(failure);
}

TEST(HttpClient, RedirectsAreNotFollowed) {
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
    auto pending = std::async(std::launch::async,
                              [client, url = peer.url()] { return failureOf(*client, url); });
    ASSERT_TRUE(peer.waitForRequests(1, 10000));
    client->cancel();
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const std::optional<NetworkFailureData> failure = pending.get();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->cause, FailureCause::Cancelled) << causeOf(failure);
    // And every later request fails without being sent.
    EXPECT_THROW(velmora::sendStatusRequest(*client, peer.url()), NetworkFailure);
    EXPECT_EQ(peer.requestCount(), 1);
}

}  // namespace
