/*
 * Runs the exporter inside the test process and gives tests two ways to reach it. ServedExporter
 * connects the exporter's handlers to a real HTTP server that runs on its own thread for as long
 * as the object lives, and its get sends a request through HttpClient and times it. rawRequest
 * writes bytes straight to a socket, for requests that have to be exact or abandoned. probePath
 * builds the path that both can ask for.
 */
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "HttpClient.h"
#include "HttpServer.h"
#include "SocketCompat.h"
#include "serve/Exporter.h"

namespace velmora::test {

// The exporter as velmora-cli serve runs it, on an ephemeral loopback port in this process.
class ServedExporter {
  public:
    // Port 0 lets the system choose a free port, and listen reports which one it was. The thread
    // starts last, when the server and the port it uses are set.
    explicit ServedExporter(cli::serve::ExporterSettings settings = {})
        : exporter_(std::move(settings)),
          server_(exporter_.handlers(), options()),
          port_(server_.listen("127.0.0.1", 0).port),
          thread_([this] { server_.run(); }) {}
    // The server has to be told to stop before the join, or the join would wait for a run that
    // does not end. The join comes before the members are destroyed, as the thread still uses
    // server_.
    ~ServedExporter() {
        server_.stop();
        thread_.join();
    }

    int port() const { return port_; }

    // The path goes in last on purpose: its percent escapes, such as %3A, would be taken for place
    // markers by a later arg.
    QString url(const QString& pathAndQuery) const {
        return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(pathAndQuery);
    }

    struct Answer {
        int status = 0;
        QByteArray contentType;
        QByteArray body;
        std::chrono::milliseconds took{0};
    };
    // GET, with the scraper's time-out header when one is given.
    Answer get(const QString& pathAndQuery, const QByteArray& scrapeTimeout = {}) const {
        // A new client for each call keeps requests independent and lets several threads call get
        // on one exporter.
        HttpClient client;
        client.prepareRequest();
        if (!scrapeTimeout.isEmpty())
            client.setHeader("X-Prometheus-Scrape-Timeout-Seconds", scrapeTimeout);
        const auto start = std::chrono::steady_clock::now();
        const HttpResponse response = client.get(url(pathAndQuery));
        return {response.statusCode, response.header("Content-Type"), response.body,
                std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start)};
    }

  private:
    // Static because it is called while the members are still being initialised. It takes the
    // limits from the exporter, so tests meet the same ones.
    static httpserver::ServerOptions options() {
        httpserver::ServerOptions o;
        o.limits = cli::serve::Exporter::serverLimits();
        return o;
    }
    // The order of these four members matters: they are initialised from top to bottom, and each
    // one uses those above it.
    cli::serve::Exporter exporter_;
    httpserver::Server server_;
    int port_;
    std::thread thread_;
};

// Sends the bytes on a fresh loopback connection; with `leave`, closes it at once, else
// returns the status line of the answer.
inline std::string rawRequest(int port, const std::string& bytes, bool leave = false) {
    net::startUp();
    const net::Socket s = net::open(AF_INET, SOCK_STREAM);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    using Native = decltype(::socket(0, 0, 0));
    // Stays empty when the connection fails, so the caller then gets an empty string and not an
    // error.
    std::string got;
    if (::connect(static_cast<Native>(s), reinterpret_cast<const sockaddr*>(&address),
                  sizeof address) == 0) {
        ::send(static_cast<Native>(s), bytes.data(), static_cast<int>(bytes.size()),
               net::kNoSignal);
        // Reads until the first line is complete, as one recv may bring only a part of it. Each
        // wait is at most 5 s; a time-out, an error or a closed connection ends the loop with what
        // has arrived so far.
        while (!leave && got.find("\r\n") == std::string::npos) {
            pollfd p = net::pollOf(s, POLLIN);
            char buffer[512];
            if (net::poll(&p, 1, 5000) <= 0) break;
            const auto n = ::recv(static_cast<Native>(s), buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    net::close(s);
    // Without a line break in the data find gives npos, and the whole of it is returned.
    return got.substr(0, got.find("\r\n"));
}

// The target parameter for a module's URL.
inline QString probePath(const QString& moduleUrl) {
    return QStringLiteral("/probe?target=") +
           QString::fromLatin1(QUrl::toPercentEncoding(moduleUrl));
}

}  // namespace velmora::test
