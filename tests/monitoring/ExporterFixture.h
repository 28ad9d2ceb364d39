#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <chrono>
#include <memory>
#include <thread>

#include "HttpClient.h"
#include "HttpServer.h"
#include "serve/Exporter.h"

namespace velmora::test {

// The exporter as velmora-cli serve runs it, on an ephemeral loopback port in this process.
class ServedExporter {
  public:
    explicit ServedExporter(cli::serve::ExporterSettings settings = {})
        : exporter_(std::move(settings)),
          server_(exporter_.handlers(), options()),
          port_(server_.listen("127.0.0.1", 0).port),
          thread_([this] { server_.run(); }) {}
    ~ServedExporter() {
        server_.stop();
        thread_.join();
    }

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
    static httpserver::ServerOptions options() {
        httpserver::ServerOptions o;
        o.limits = cli::serve::Exporter::serverLimits();
        return o;
    }
    cli::serve::Exporter exporter_;
    httpserver::Server server_;
    int port_;
    std::thread thread_;
};

// The target parameter for a module's URL.
inline QString probePath(const QString& moduleUrl) {
    return QStringLiteral("/probe?target=") +
           QString::fromLatin1(QUrl::toPercentEncoding(moduleUrl));
}

}  // namespace velmora::test
