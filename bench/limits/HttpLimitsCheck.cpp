// Serves hostile answers on loopback to the program's HTTP client, each followed by a
// normal one on the same client, and prints the process's peak RSS. Exits 1 when a hostile
// answer does not fail, the next request does not work, or the peak reaches 100 MB.
// Not a timed test: it prints figures.
#include <curl/curl.h>
#include <sys/resource.h>

#include <QElapsedTimer>
#include <cstdio>

#include "HttpClient.h"
#include "LocalModuleApi.h"
#include "LoopbackPeer.h"
#include "NetworkFailureText.h"

using velmora::HttpClient;
using velmora::NetworkFailure;
using velmora::test::LoopbackPeer;

namespace {

constexpr long kRssBoundKb = 100 * 1024;

long peakRssKb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

QByteArray head(const QByteArray& headers) {
    return "HTTP/1.1 200 OK\r\n" + headers + "Connection: close\r\n\r\n";
}

}  // namespace

int main() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    constexpr qint64 big = 500LL * 1000 * 1000;
    const QByteArray bomb = LoopbackPeer::gzipOfZeros(big);
    struct Case {
        const char* name;
        LoopbackPeer::Reply reply;
    };
    const Case cases[] = {
        {"500 MB answer", {head("Content-Length: 500000000\r\n"), 0, false, big, 'x'}},
        {"gzip bomb, Transfer-Encoding", {head("Transfer-Encoding: gzip\r\n") + bomb}},
        {"gzip bomb, Content-Encoding",
         {head("Content-Encoding: gzip\r\nContent-Length: " + QByteArray::number(bomb.size()) +
               "\r\n") +
          bomb}},
        {"endless answer", {head("Content-Type: application/json\r\n"), 0, false, -1, 'x'}},
    };
    std::printf("gzip bomb: %lld bytes inflating to %lld\n", static_cast<long long>(bomb.size()),
                static_cast<long long>(big));
    std::printf("peak RSS before the requests: %.1f MB\n", peakRssKb() / 1024.0);
    std::printf("%-32s %-9s %8s %12s %s\n", "answer", "way", "ms", "peak RSS MB", "next request");

    LoopbackPeer peer;
    HttpClient client;
    bool ok = true;
    for (const Case& c : cases) {
        // The commands collect the body in their own buffer; the probe keeps it in the answer.
        for (const bool sink : {true, false}) {
            peer.enqueue(c.reply);
            peer.enqueue(LoopbackPeer::json200(R"({"status":"ready"})"));
            QByteArray body;
            QString failure;
            QElapsedTimer timer;
            timer.start();
            try {
                client.prepareRequest();
                velmora::sendStatusRequest(client, peer.url(), sink ? &body : nullptr);
            } catch (const NetworkFailure& f) {
                failure = velmora::networkFailureText(f).section(QStringLiteral("\r\n"), 0, 0);
            }
            const qint64 ms = timer.elapsed();
            bool next = false;
            try {
                client.prepareRequest();
                const velmora::HttpResponse r =
                    velmora::sendStatusRequest(client, peer.url(), sink ? &body : nullptr);
                next = r.statusCode == 200 &&
                       (sink ? body : r.body) == QByteArray(R"({"status":"ready"})");
            } catch (const NetworkFailure&) {
            }
            const long rss = peakRssKb();
            std::printf("%-32s %-9s %8lld %12.1f %s\n", c.name, sink ? "command" : "probe",
                        static_cast<long long>(ms), rss / 1024.0, next ? "works" : "FAILS");
            std::printf("    %s\n",
                        failure.isEmpty() ? "NO FAILURE" : failure.toUtf8().constData());
            ok = ok && !failure.isEmpty() && next && rss < kRssBoundKb;
        }
    }
    const long rss = peakRssKb();
    std::printf("peak RSS: %.1f MB (bound %ld MB): %s\n", rss / 1024.0, kRssBoundKb / 1024,
                ok ? "all held" : "FAILED");
    curl_global_cleanup();
    return ok ? 0 : 1;
}
