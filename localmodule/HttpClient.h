#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "NetworkFailure.h"

namespace velmora {

struct HttpResponse {
    int statusCode = 0;
    QString reasonPhrase;
    QList<QPair<QByteArray, QByteArray>> headers;  // as received, names as sent
    QByteArray body;  // empty when the caller collected the body itself

    // The value of the first header of that name (case-insensitive), or a null array.
    QByteArray header(const QByteArray& name) const;
};

// Bounds on an answer, far above any real status or init answer; past one the request ends
// as a NetworkFailure.
inline constexpr qsizetype kMaxAnswerBodyBytes = 1024 * 1024;  // as delivered, never inflated
inline constexpr int kMaxAnswerHeaderLines = 100;              // status lines included
inline constexpr qsizetype kMaxAnswerHeaderBytes = 64 * 1024;

// What the client refuses before it sends anything: a URL without a scheme, with a scheme
// other than http and https, one its parser refuses, or one with a user name or password.
// Nothing when the client would send it.
std::optional<NetworkFailureData> refusedUrl(const QString& url);

// NetHTTPClient1's class: HTTP/1.1 over libcurl, synchronous, one easy handle.
// Only http and https; no scheme guessing, no user name or password in the URL, no
// redirects, no proxy; TLS 1.2 with certificate and host name checked; 60 s to connect,
// a transfer that moves no byte for 60 s in a row fails, and so does one that takes 180 s in
// all. Every failure is a NetworkFailure that carries its cause as data; the client holds no
// words for the user. Never used by two threads at once.
class HttpClient {
  public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Request preparation: empties the header set and sets the JSON content type.
    void prepareRequest();
    // Adds or replaces a header in the header set (kept until the next preparation).
    void setHeader(const QByteArray& name, const QByteArray& value);

    // GET. With a sink, the body goes there from its start and the response's body is empty.
    HttpResponse get(const QString& url, QByteArray* bodySink = nullptr);
    // POST with the given body; the body of the answer stays in the response.
    HttpResponse post(const QString& url, const QByteArray& body);

    // Ends a request in flight within milliseconds, and fails every later one.
    // Safe to call from any thread.
    void cancel();

    // The time-outs in seconds: the window keeps 60 to connect, 60 without a byte and 180
    // for the whole request; velmora-cli's --timeout and the tests set less.
    void setTimeouts(long connectSeconds, long idleSeconds, long totalSeconds = 180);
    // The whole request's limit to the millisecond, in place of totalSeconds (and of a longer
    // connect limit), until the next setTimeouts; for a probe whose time is counted in
    // milliseconds.
    void setTotalTimeoutMs(long totalMs) { totalTimeoutMs_ = totalMs; }

    // Whether a connection stays open for the next request (the default). A client that asks
    // each module once closes it at the end of the answer instead: kept connections would
    // only pile up, on both ends, until something evicts them.
    void setKeepConnections(bool keep) { keepConnections_ = keep; }

    // Decides, for each address a name resolved to, whether a connection may be opened to it
    // (4 or 16 bytes in network order). Decided on the address about to be connected, so a
    // name cannot resolve one way for a check and another for the connection. An address
    // refused is never connected to; when none is left the request fails with
    // FailureCause::AddressNotAllowed. None (the default): every address.
    using AddressFilter = std::function<bool(const QByteArray& address)>;
    void setAddressFilter(AddressFilter filter) { addressFilter_ = std::move(filter); }

  private:
    HttpResponse perform(const QString& url, const QByteArray* postBody, QByteArray* bodySink);

    struct Impl;
    std::unique_ptr<Impl> d_;
    QList<QPair<QByteArray, QByteArray>> headers_;
    std::atomic<bool> cancelled_{false};
    long connectTimeout_ = 60;
    long idleTimeout_ = 60;    // the longest wait for a byte, sent or received
    long totalTimeout_ = 180;  // the sum of connecting, sending and receiving
    long totalTimeoutMs_ = 0;  // 0: totalTimeout_
    bool keepConnections_ = true;
    AddressFilter addressFilter_;
};

}  // namespace velmora
