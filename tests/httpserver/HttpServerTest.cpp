// The exporter's HTTP server layer: what a complete head is refused with (no sockets), and
// through loopback sockets what the library's thread, limits, suspend and resume give the
// handler: late answers, a peer that leaves while its answer waits, the per-address bound,
// the authorisation hook and the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HttpServer.h"
#include "SocketCompat.h"

namespace velmora::test {
namespace {

using httpserver::Handlers;
using httpserver::Limits;
using httpserver::Request;
using httpserver::Responder;
using httpserver::Response;
using httpserver::ServerOptions;
using namespace std::chrono_literals;

// --- what a complete head is refused with -----------------------------------------------------

TEST(HttpServerPolicy, WhatACompleteHeadIsRefusedWith) {
    // Fills a Request by hand, so the head rules are tried without a parser or a socket. Fields
    // that are not set here, such as the path and the body, keep their defaults.
    const auto request = [](httpserver::Headers headers, std::string target = "/") {
        Request r;
        r.method = "GET";
        r.target = std::move(target);
        r.version = "HTTP/1.1";
        r.headers = std::move(headers);
        return r;
    };
    // One header line past a round hundred. Its row passes a head size of only 1000 bytes, so the
    // 431 there has to come from the number of lines and not from their size.
    httpserver::Headers hundredAndOne;
    for (int i = 0; i < 101; ++i) hundredAndOne.emplace_back("X-" + std::to_string(i), "v");
    struct Row {
        const char* what;
        Request request;
        // Given apart from the request, so a row can claim a large head without building one: the
        // 16 KiB row carries a single Host header but claims 16 * 1024 + 1 = 16385 bytes.
        std::size_t headBytes;
        // 0 stands for a head that is let through.
        int status;
    };
    // Limits are tried on both sides where the edge matters: a length of 65536 passes and 65537
    // gives 413. Header names are compared without case, so "Host" and "host" count as two Host
    // headers. Equal lengths may repeat, but a repeated Host is refused even when the values
    // agree. The long target has 1 + 8200 = 8201 characters, past 8192, while its head size of
    // 9000 stays below 16384, so 414 is the expected answer and not 431.
    const Row rows[] = {
        {"a plain GET", request({{"Host", "x"}}), 30, 0},
        {"no Host at all (HTTP/1.0 clients)", request({}), 20, 0},
        {"two Host headers", request({{"Host", "a"}, {"host", "b"}}), 40, 400},
        {"two equal Host headers", request({{"Host", "a"}, {"Host", "a"}}), 40, 400},
        {"two different lengths", request({{"Content-Length", "1"}, {"Content-Length", "2"}}), 60,
         400},
        {"the same length twice", request({{"Content-Length", "1"}, {"content-length", "1"}}), 60,
         0},
        {"a control character in a value", request({{"X-A", std::string("a\x01", 2)}}), 30, 400},
        {"a tab in a value", request({{"X-A", "a\tb"}}), 30, 0},
        {"a chunked body", request({{"Transfer-Encoding", "chunked"}}), 40, 411},
        {"a body past the cap", request({{"Content-Length", "65537"}}), 40, 413},
        {"a body at the cap", request({{"Content-Length", "65536"}}), 40, 0},
        {"101 header lines", request(hundredAndOne), 1000, 431},
        {"a head past 16 KiB", request({{"Host", "x"}}), 16 * 1024 + 1, 431},
        {"a request line past 8 KiB", request({{"Host", "x"}}, "/" + std::string(8200, 'a')), 9000,
         414},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(httpserver::refusedStatus(row.request, row.headBytes, Limits{}), row.status);
    }
}

// --- through sockets --------------------------------------------------------------------------

// A blocking loopback connection; kNone when it cannot be made.
net::Socket connectTo(int port) {
    // Runs on every connection, ahead of the first socket call, so no test has to prepare the
    // socket layer itself.
    net::startUp();
    const net::Socket s = net::open(AF_INET, SOCK_STREAM);
    if (s == net::kNone) return s;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The decltype names whatever type the platform's socket() returns, an int on POSIX and SOCKET
    // on Windows. Its operand is not evaluated, so no extra socket is opened.
    if (::connect(static_cast<decltype(::socket(0, 0, 0))>(s),
                  reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // The socket is already open when connect fails, and the caller gets only kNone, so it has
        // to be closed here.
        net::close(s);
        return net::kNone;
    }
    return s;
}

void sendText(net::Socket s, const std::string& bytes) {
    ::send(static_cast<decltype(::socket(0, 0, 0))>(s), bytes.data(),
           static_cast<int>(bytes.size()), net::kNoSignal);
}

// What arrives until the peer closes or the time is over; `closed` says which.
std::string readAll(net::Socket s, std::chrono::milliseconds timeout, bool* closed = nullptr) {
    std::string got;
    // The deadline is fixed once, before the loop. A peer that sends a few bytes at a time
    // therefore cannot stretch the wait beyond the timeout.
    const auto end = std::chrono::steady_clock::now() + timeout;
    if (closed) *closed = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left <= 0ms) return got;
        pollfd p = net::pollOf(s, POLLIN);
        // A poll result of 0 means the time ran out and a negative one an error. Both return what
        // has arrived so far and leave `closed` false.
        if (net::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
        char buffer[4096];
        const auto n =
            ::recv(static_cast<decltype(::socket(0, 0, 0))>(s), buffer, sizeof buffer, 0);
        // 0 is an orderly close and a negative result a failure such as a reset. Both count as
        // closed, because a server that drops a connection with unread bytes may cause either.
        if (n <= 0) {
            if (closed) *closed = true;
            return got;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
}

// One request on a fresh connection, closed by this answer ("Connection: close").
std::string roundTrip(int port, const std::string& head, std::chrono::milliseconds timeout = 5s) {
    // Returns an empty string when no connection can be made, so the caller's comparison fails
    // instead of the helper. The read ends only when the peer closes or the timeout runs out, so a
    // connection that is kept open costs the whole timeout.
    const net::Socket s = connectTo(port);
    if (s == net::kNone) return {};
    sendText(s, head);
    const std::string got = readAll(s, timeout);
    net::close(s);
    return got;
}

// Without a line end, find gives npos and the whole text comes back. An empty answer thus yields
// an empty line and no exception.
std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// `more` must consist of whole header lines, each with its own CRLF, because the CRLF added last
// is the blank line that ends the head.
std::string get(const std::string& path, const std::string& more = {}) {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + more + "\r\n";
}

// Each test calls start itself, since the handlers and options differ from test to test. The
// fixture owns the server.
struct ServedLayer : ::testing::Test {
    std::unique_ptr<httpserver::Server> server;
    int port = 0;

    void start(Handlers handlers, ServerOptions options = {}) {
        server = std::make_unique<httpserver::Server>(std::move(handlers), std::move(options));
        // Port 0 lets the system pick a free port, so parallel runs do not collide. The real
        // number is read back from the endpoint.
        const httpserver::Endpoint bound = server->listen("127.0.0.1", 0);
        port = bound.port;
        EXPECT_TRUE(bound.loopback);
    }
    // A test may already have stopped the server; reset on the empty pointer then does nothing.
    void TearDown() override { server.reset(); }
};

TEST_F(ServedLayer, AHandlerSeesTheWholeRequestAndAnswersFromAnotherThread) {
    std::mutex lock;
    std::optional<Request> seen;
    std::vector<std::thread> workers;
    Handlers handlers;
    // The handler only records the request and starts a worker, then returns without an answer.
    // The request is copied because the checks read it long after the call has ended.
    handlers.handle = [&](const Request& request, Responder responder) {
        std::lock_guard guard(lock);
        seen = request;
        // The worker holds its own copy of the responder. The 100 ms pause puts the answer well
        // after the handler's return.
        workers.emplace_back([responder] {
            std::this_thread::sleep_for(100ms);
            responder.send({202, "text/plain", "later\n", {{"X-Probe", "1"}}, true});
            responder.send({500, "text/plain", "a second answer is dropped\n", {}, false});
        });
    };
    start(handlers);
    const std::string answer =
        roundTrip(port,
                  "POST /probe%2Fx?target=http%3A%2F%2Fa&target=b&flag HTTP/1.1\r\nHost: h:1\r\n"
                  "X-Twice: 1\r\nx-twice: 2\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(statusLine(answer), "HTTP/1.1 202 Accepted");
    EXPECT_NE(answer.find("\r\nX-Probe: 1\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\n\r\nlater\n"), std::string::npos) << answer;
    // `seen` is written before its worker is started, so once the worker is joined it can be read
    // without the lock.
    for (std::thread& worker : workers) worker.join();

    ASSERT_TRUE(seen);
    // The target stays exactly as sent, while the path is cut at the question mark and decoded:
    // "/probe%2Fx" becomes "/probe/x".
    EXPECT_EQ(seen->target, "/probe%2Fx?target=http%3A%2F%2Fa&target=b&flag");
    EXPECT_EQ(seen->path, "/probe/x");
    EXPECT_EQ(seen->queryValues("target"), (std::vector<std::string>{"http://a", "b"}));
    // A name without an equals sign gives one empty value, which differs from a name that is
    // absent.
    EXPECT_EQ(seen->queryValues("flag"), (std::vector<std::string>{""}));
    // The request carries X-Twice and x-twice. The lookup ignores case and returns the first, "1".
    // It is an ASSERT because the pointer is dereferenced on the next line.
    ASSERT_NE(seen->header("x-TWICE"), nullptr);
    EXPECT_EQ(*seen->header("x-TWICE"), "1");
    EXPECT_EQ(seen->body, "abc");
    EXPECT_EQ(seen->peer.host, "127.0.0.1");
    EXPECT_TRUE(seen->peer.loopback);
    EXPECT_EQ(seen->local.hostPort(), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(seen->tlsSession, nullptr);
}

// The exporter's rule rests on this: a peer that leaves while its answer waits is noticed
// without an answer being tried, and the work for it can stop.
TEST_F(ServedLayer, APeerThatLeavesWhileItsAnswerWaitsEndsItsWork) {
    std::mutex lock;
    std::condition_variable changed;
    int gone = 0;
    std::vector<Responder> kept;
    Handlers handlers;
    // One handler serves three cases by path: an exception, an answer made 50 ms later, and, for
    // any other path, a responder that is kept and never answered while its peer is there.
    handlers.handle = [&](const Request& request, Responder responder) {
        if (request.path == "/throw") throw std::runtime_error("handler failed");
        if (request.path == "/soon")
            return responder.sendAfter(50ms, [](const Request&) {
                return Response{200, "text/plain", "made\n", {}, false};
            });
        // Registered before the lock is taken. The callback takes the same mutex, which is not
        // recursive, so a callback run on this thread under the guard below would block forever.
        responder.whenGone([&] {
            std::lock_guard guard(lock);
            ++gone;
            changed.notify_all();
        });
        std::lock_guard guard(lock);
        kept.push_back(responder);
    };
    start(handlers);
    EXPECT_EQ(statusLine(roundTrip(port, get("/throw"))), "HTTP/1.1 500 Internal Server Error");
    EXPECT_NE(roundTrip(port, get("/soon")).find("\r\n\r\nmade\n"), std::string::npos);

    constexpr int kLeaving = 20;
    for (int i = 0; i < kLeaving; ++i) {
        const net::Socket s = connectTo(port);
        ASSERT_NE(s, net::kNone);
        sendText(s, get("/never"));
        // Gives the request time to reach the handler before the close; a departure is counted
        // only where whenGone has been registered.
        std::this_thread::sleep_for(5ms);
        net::close(s);
    }
    {
        // wait_for lets go of the mutex while it waits, so the callbacks can raise the count. The
        // guard then stays held for the late answers, and `kept` cannot change under the loop.
        std::unique_lock guard(lock);
        EXPECT_TRUE(changed.wait_for(guard, 3s, [&] { return gone == kLeaving; }))
            << gone << " of " << kLeaving << " departures noticed";
        // Late answers to connections that have gone are dropped.
        for (const Responder& responder : kept)
            responder.send({200, "text/plain", "late\n", {}, false});
    }
    // The departures and the dropped answers must not have harmed the server, so an ordinary
    // request is tried again.
    EXPECT_NE(roundTrip(port, get("/soon")).find("\r\n\r\nmade\n"), std::string::npos);

    // One more waits when the server stops: its connection is closed and its work ends.
    const net::Socket pending = connectTo(port);
    sendText(pending, get("/never"));
    // Without this pause the stop could come before the handler has seen the request, and the
    // count below would stay at 20.
    std::this_thread::sleep_for(100ms);
    server.reset();
    bool closed = false;
    readAll(pending, 2s, &closed);
    EXPECT_TRUE(closed);
    net::close(pending);
    // There is no waiting this time: once the server is gone its last callback must have run,
    // which makes 20 + 1 = 21. The responders outlive the server, and sending through them must
    // still do nothing.
    std::lock_guard guard(lock);
    EXPECT_EQ(gone, kLeaving + 1);
    for (const Responder& responder : kept)
        responder.send({200, "text/plain", "gone\n", {}, false});
}

TEST_F(ServedLayer, OneAddressHoldsNoMoreThanItsShareOfConnections) {
    Handlers handlers;
    handlers.handle = [](const Request&, Responder responder) {
        responder.send({200, "text/plain", "ok\n", {}, true});
    };
    // The total of 8 leaves room for a fourth connection, so only the share of 3 for each address
    // can turn it away.
    ServerOptions options;
    options.limits.maxConnections = 8;
    options.limits.maxConnectionsPerPeer = 3;
    start(handlers, options);
    std::vector<net::Socket> held;
    // These connections send nothing; being open is enough to take up the share.
    for (int i = 0; i < 3; ++i) held.push_back(connectTo(port));
    std::this_thread::sleep_for(100ms);
    // The library closes a fourth from the same address at once, unanswered.
    const net::Socket fourth = connectTo(port);
    sendText(fourth, get("/"));
    bool closed = false;
    // An empty answer alone could also mean that the two seconds ran out, hence the separate check
    // that the peer closed.
    EXPECT_EQ(readAll(fourth, 2s, &closed), "");
    EXPECT_TRUE(closed);
    net::close(fourth);
    // Room again once one has gone; the held ones are still served.
    net::close(held.back());
    // Taken off the list so that the loop at the end does not close the same socket twice.
    held.pop_back();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(statusLine(roundTrip(port, get("/"))), "HTTP/1.1 200 OK");
    sendText(held.front(), get("/"));
    EXPECT_EQ(statusLine(readAll(held.front(), 2s)), "HTTP/1.1 200 OK");
    for (net::Socket s : held) net::close(s);
}

TEST_F(ServedLayer, TheAuthorisationSeesEveryRequestFirstAndRefusesWith401) {
    // Atomic because the handler runs on the server's thread while the test reads the count on its
    // own.
    std::atomic<int> handled{0};
    Handlers handlers;
    handlers.handle = [&](const Request&, Responder responder) {
        ++handled;
        responder.send({200, "text/plain", "ok\n", {}, true});
    };
    ServerOptions options;
    // header returns null when the line is absent, so the pointer is tested before the comparison.
    // A request without credentials is thus refused like one with wrong ones.
    options.authorise = [](const Request& request) {
        const std::string* credentials = request.header("Authorization");
        return credentials && *credentials == "Basic dTpw";
    };
    start(handlers, options);
    const std::string refused = roundTrip(port, get("/metrics"));
    EXPECT_EQ(statusLine(refused), "HTTP/1.1 401 Unauthorized");
    EXPECT_NE(refused.find("\r\nWWW-Authenticate: Basic realm="), std::string::npos) << refused;
    EXPECT_EQ(statusLine(roundTrip(port, get("/metrics", "Authorization: Basic eDp5\r\n"))),
              "HTTP/1.1 401 Unauthorized");
    // Both refusals, without credentials and with wrong ones, must have ended before the handler.
    EXPECT_EQ(handled, 0);
    EXPECT_EQ(statusLine(roundTrip(port, get("/metrics", "Authorization: Basic dTpw\r\n"))),
              "HTTP/1.1 200 OK");
    EXPECT_EQ(handled, 1);
    // The head's own rules come before it: two Host headers are refused, whoever asks.
    EXPECT_EQ(statusLine(roundTrip(port,
                                   "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n"
                                   "Authorization: Basic dTpw\r\n\r\n")),
              "HTTP/1.1 400 Bad Request");
}

#ifndef _WIN32
// The material reaches the library: a client that trusts the certificate is served over TLS,
// and the session reaches the handler. (The web configuration's own tests check the rest.)
TEST_F(ServedLayer, TlsMaterialServesHttps) {
    // openssl makes the certificate and curl plays the client; where either is missing the test is
    // skipped, not failed.
    if (std::system("command -v openssl >/dev/null && command -v curl >/dev/null") != 0)
        GTEST_SKIP() << "openssl or curl missing";
    // An array and not a pointer to a literal, because mkdtemp writes the folder's real name over
    // the X characters.
    char folder[] = "/tmp/velmora-tls-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string dir = folder;
    ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                           "-days 1 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 "
                           "-keyout " +
                           dir + "/key.pem -out " + dir + "/cert.pem 2>/dev/null")
                              .c_str()),
              0);
    const auto read = [](const std::string& path) {
        std::string text;
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            char buffer[4096];
            std::size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
            std::fclose(f);
        }
        return text;
    };
    std::atomic<bool> sawSession{false};
    Handlers handlers;
    handlers.handle = [&](const Request& request, Responder responder) {
        sawSession = request.tlsSession != nullptr;
        responder.send({200, "text/plain", "secure\n", {}, true});
    };
    ServerOptions options;
    // The options take the PEM text itself, not the paths of the files.
    options.tls.key = read(dir + "/key.pem");
    options.tls.certificate = read(dir + "/cert.pem");
    start(handlers, options);
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
    const std::string out = dir + "/out";
    // With -f curl also exits with an error on an HTTP status of 400 or more, so exit code 0
    // covers the handshake, the check of the certificate and the answer.
    EXPECT_EQ(
        std::system(
            ("curl -fsS --max-time 5 --cacert " + dir + "/cert.pem -o " + out + " " + url).c_str()),
        0);
    EXPECT_EQ(read(out), "secure\n");
    EXPECT_TRUE(sawSession);
    // Plain HTTP on the TLS port gets no answer.
    EXPECT_EQ(statusLine(roundTrip(port, get("/"), 2s)).rfind("HTTP/1.1 200", 0),
              std::string::npos);
    std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace velmora::test
