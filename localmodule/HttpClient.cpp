#include "HttpClient.h"

#include <curl/curl.h>

#include <QRegularExpression>
#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "platform/Sockets.h"

namespace velmora {

namespace {

// Why a callback stopped the transfer; reported once libcurl has returned.
enum class Stop { None, BodyTooLarge, HeadersTooLarge, UnaskedEncoding, OutOfMemory };

struct Transfer {
    HttpResponse* response;
    QByteArray* body;
    int headerLines = 0;
    qsizetype headerBytes = 0;
    Stop stop = Stop::None;
};

// libcurl is C: nothing may unwind through it. A callback that cannot go on records why and
// returns a count libcurl takes as an error.
size_t onBody(char* data, size_t size, size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    try {
        if (n > static_cast<size_t>(kMaxAnswerBodyBytes - t->body->size())) {
            t->stop = Stop::BodyTooLarge;
            return 0;
        }
        t->body->append(data, static_cast<qsizetype>(n));
        return n;
    } catch (...) {
        // Only the allocation can fail; the request then ends as a failure of its own.
        t->stop = Stop::OutOfMemory;
        return 0;
    }
}

// A transfer coding other than chunked was not asked for; libcurl would inflate gzip.
bool onlyChunked(const QByteArray& codings) {
    for (const QByteArray& coding : codings.split(',')) {
        const QByteArray name = coding.trimmed().toLower();
        if (name != "chunked" && name != "identity") return false;
    }
    return true;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    try {
        // Counted over every header block of the answer, 1xx ones included.
        t->headerBytes += static_cast<qsizetype>(n);
        if (++t->headerLines > kMaxAnswerHeaderLines || t->headerBytes > kMaxAnswerHeaderBytes) {
            t->stop = Stop::HeadersTooLarge;
            return 0;
        }
        QByteArray line(data, static_cast<qsizetype>(n));
        while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
        if (line.startsWith("HTTP/")) {
            // A new status line (after a 1xx, say) starts the answer over.
            t->response->headers.clear();
            t->response->reasonPhrase.clear();
            const qsizetype codeStart = line.indexOf(' ');
            if (codeStart >= 0) {
                const qsizetype reasonStart = line.indexOf(' ', codeStart + 1);
                if (reasonStart >= 0)
                    t->response->reasonPhrase = QString::fromUtf8(line.mid(reasonStart + 1));
            }
        } else if (const qsizetype colon = line.indexOf(':'); colon > 0) {
            const QByteArray name = line.left(colon);
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0 &&
                !onlyChunked(value)) {
                t->stop = Stop::UnaskedEncoding;
                return 0;
            }
            t->response->headers.append({name, value});
        }
        return n;
    } catch (...) {
        // As in onBody: only an allocation can fail here.
        t->stop = Stop::OutOfMemory;
        return 0;
    }
}

// The address as the admin knows it: scheme, host and port, never the user-info part.
struct Target {
    QString host;
    QString address;
};

QString urlPart(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return {};
    const QString value = QString::fromUtf8(text);
    curl_free(text);
    return value;
}

Target targetOf(CURLU* url) {
    Target t;
    t.host = urlPart(url, CURLUPART_HOST);
    const QString port = urlPart(url, CURLUPART_PORT);
    t.address = urlPart(url, CURLUPART_SCHEME).toLower() + QStringLiteral("://") + t.host +
                (port.isEmpty() ? QString() : u':' + port);
    return t;
}

// libcurl would send a user name or password written before "@" as Basic credentials on
// every request, an empty one included.
bool holdsUserInfo(CURLU* url) {
    for (const CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
        char* text = nullptr;
        const CURLUcode rc = curl_url_get(url, part, &text, 0);
        curl_free(text);
        if (rc == CURLUE_OK) return true;
    }
    return false;
}

// "http://" and the like at the start: the scheme, or nothing when the text has none.
std::optional<QString> schemeOf(const QString& url) {
    const qsizetype end = url.indexOf(QLatin1String("://"));
    if (end <= 0) return std::nullopt;
    for (qsizetype i = 0; i < end; ++i) {
        const char16_t c = url[i].unicode();
        const bool letter = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
        const bool other = (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.';
        if (!letter && (i == 0 || !other)) return std::nullopt;
    }
    return url.left(end);
}

// For a text without a scheme: the admin's own host with http:// in front, where it looks
// like a host and a port, else nothing. A user name or password before "@" is left out.
QString addressMeant(const QString& url) {
    QString authority = url.left(url.indexOf(QRegularExpression(QStringLiteral("[/?#]"))));
    authority = authority.mid(authority.lastIndexOf(u'@') + 1);
    static const QRegularExpression hostAndPort(
        QStringLiteral("^([A-Za-z0-9.-]{1,253}|\\[[0-9A-Fa-f:.]{2,45}\\])(:[0-9]{1,5})?$"));
    return hostAndPort.match(authority).hasMatch() ? QStringLiteral("http://") + authority
                                                   : QString();
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

struct ParsedUrl {
    UrlHandle url{nullptr, &curl_url_cleanup};
    Target target;
    std::optional<NetworkFailureData> refused;  // set when nothing may be sent
};

ParsedUrl parseUrl(const QString& text) {
    ParsedUrl p;
    // A scheme is looked for first: libcurl's parser refuses "127.0.0.1:5995" or
    // "localhost:5995" as an unknown scheme and would otherwise guess "http://".
    const std::optional<QString> scheme = schemeOf(text);
    if (!scheme) {
        p.refused =
            NetworkFailureData{.cause = FailureCause::NoScheme, .address = addressMeant(text)};
        return p;
    }
    const QString schemeText = scheme->toLower();
    if (schemeText != QLatin1String("http") && schemeText != QLatin1String("https")) {
        p.refused = NetworkFailureData{.cause = FailureCause::UnsupportedScheme, .detail = *scheme};
        return p;
    }
    // libcurl reads the text up to its first NUL: what it would send is not what was given.
    if (text.contains(QChar(0))) {
        p.refused = NetworkFailureData{
            .cause = FailureCause::MalformedUrl,
            .transportCode = static_cast<int>(CURLUE_MALFORMED_INPUT),
            .detail = QString::fromUtf8(curl_url_strerror(CURLUE_MALFORMED_INPUT))};
        return p;
    }
    p.url.reset(curl_url());
    if (CURLUcode rc = curl_url_set(p.url.get(), CURLUPART_URL, text.toUtf8().constData(), 0)) {
        p.refused = NetworkFailureData{.cause = FailureCause::MalformedUrl,
                                       .transportCode = static_cast<int>(rc),
                                       .detail = QString::fromUtf8(curl_url_strerror(rc))};
        return p;
    }
    p.target = targetOf(p.url.get());
    // Credentials belong in the Authorization header that the caller sets, never in the URL.
    if (holdsUserInfo(p.url.get())) {
        p.refused = NetworkFailureData{.cause = FailureCause::CredentialsInHost,
                                       .address = p.target.address,
                                       .host = p.target.host};
    }
    return p;
}

// What the transfer loop saw besides libcurl's own result.
struct Outcome {
    CURLcode code = CURLE_OK;
    bool addressRefused = false;  // the address filter refused every address tried
    QString multiError;           // the multi interface's own words when it failed
    bool connected = false;
    bool idle = false;  // ended by the idle limit
};

struct TimeLimits {
    long connect, idle, total;  // seconds
};

NetworkFailureData failureOf(const Outcome& outcome, const char* errorBuffer, Stop stop,
                             const Target& target, CURL* easy, const TimeLimits& limits) {
    NetworkFailureData f;
    f.transportCode = static_cast<int>(outcome.code);
    f.detail =
        !outcome.multiError.isEmpty()
            ? outcome.multiError
            : QString::fromUtf8(errorBuffer[0] ? errorBuffer : curl_easy_strerror(outcome.code));
    f.address = target.address;
    f.host = target.host;
    f.connected = outcome.connected;
    if (outcome.idle) {
        f.cause = FailureCause::TimedOut;
        f.detail.clear();
        f.limit = FailureLimit::IdleTime;
        f.limitSeconds = limits.idle;
        return f;
    }
    switch (stop) {
        case Stop::BodyTooLarge:
            f.cause = FailureCause::TooLarge;
            f.limit = FailureLimit::BodyBytes;
            return f;
        case Stop::HeadersTooLarge:
            f.cause = FailureCause::TooLarge;
            f.limit = FailureLimit::HeaderBlock;
            return f;
        case Stop::UnaskedEncoding:
            f.cause = FailureCause::UnaskedEncoding;
            return f;
        case Stop::OutOfMemory:
            f.cause = FailureCause::OutOfMemory;
            return f;
        case Stop::None:
            break;
    }
    if (!outcome.multiError.isEmpty()) return f;  // Other
    switch (outcome.code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            f.cause = FailureCause::UnknownHost;
            break;
        case CURLE_COULDNT_CONNECT:
            f.cause = outcome.addressRefused ? FailureCause::AddressNotAllowed
                                             : FailureCause::NotListening;
            if (outcome.addressRefused) f.detail.clear();
            break;
        case CURLE_OPERATION_TIMEDOUT: {
            f.cause = FailureCause::TimedOut;
            // The connect time-out covers the TLS handshake too; the total one all the rest.
            curl_off_t handshake = 0;
            curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshake);
            const bool inTls = target.address.startsWith(QLatin1String("https:")) && !handshake;
            const bool connecting = (!outcome.connected || inTls) && limits.connect < limits.total;
            f.limit = connecting ? FailureLimit::ConnectTime : FailureLimit::TotalTime;
            f.limitSeconds = connecting ? limits.connect : limits.total;
            break;
        }
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
            f.cause = FailureCause::ConnectionCut;
            break;
        case CURLE_OUT_OF_MEMORY:  // libcurl's own bound: one header line over 100 KiB
            f.cause = FailureCause::TooLarge;
            break;
        case CURLE_SSL_CONNECT_ERROR:
            // OpenSSL's words for a plain-HTTP answer to a TLS greeting.
            if (f.detail.contains(QLatin1String("wrong version number"))) {
                f.cause = FailureCause::HttpsToPlainHttp;
                break;
            }
            [[fallthrough]];
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
            f.cause = FailureCause::Tls;
            break;
        case CURLE_ABORTED_BY_CALLBACK:
            f.cause = FailureCause::Cancelled;
            break;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:  // the scheme is checked before; here: an HTTP/0.9 reply
        case CURLE_BAD_CONTENT_ENCODING:
            f.cause = FailureCause::NotHttp;
            break;
        default:
            f.cause = FailureCause::Other;
            break;
    }
    return f;
}

// The bytes a transfer has moved so far as libcurl counts them: the request sent, the header
// lines and body received, the body sent. Header bytes count only once their line is whole.
curl_off_t bytesMoved(CURL* easy) {
    long requestBytes = 0, headerBytes = 0;
    curl_off_t sent = 0, received = 0;
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &requestBytes);
    curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &headerBytes);
    curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &sent);
    curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &received);
    return requestBytes + headerBytes + sent + received;
}

bool connectedNow(CURL* easy) {
    curl_off_t connectTime = 0;
    long requestBytes = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectTime);
    curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &requestBytes);
    return connectTime > 0 || requestBytes > 0;
}

}  // namespace

struct HttpClient::Impl {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    // Every socket libcurl has open for this client, a kept-alive one from an earlier
    // request too: the idle limit looks at what waits to be read on them.
    std::vector<curl_socket_t> sockets;
};

namespace {

int onSocketOpened(void* user, curl_socket_t socket, curlsocktype) noexcept {
    try {
        static_cast<std::vector<curl_socket_t>*>(user)->push_back(socket);
        return CURL_SOCKOPT_OK;
    } catch (...) {
        // Only bad_alloc can come here, and nothing may unwind through libcurl: without
        // the socket in the list the idle limit could not see it, so the connection fails.
        return CURL_SOCKOPT_ERROR;
    }
}

struct AddressCheck {
    const HttpClient::AddressFilter* filter;
    bool refused = false;
    bool opened = false;
};

curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* address) noexcept {
    auto* check = static_cast<AddressCheck*>(user);
    try {
        if (!(*check->filter)(addressBytes(*address))) {
            check->refused = true;
            return CURL_SOCKET_BAD;  // libcurl goes on to the name's next address, if any
        }
    } catch (...) {
        return CURL_SOCKET_BAD;
    }
    check->opened = true;
    return openSocket(*address);
}

// libcurl keeps this callback with each connection it made with it, so a kept-alive
// connection closed during a later request or at cleanup comes here too.
int onSocketClosing(void* user, curl_socket_t socket) noexcept {
    auto& sockets = *static_cast<std::vector<curl_socket_t>*>(user);
    sockets.erase(std::remove(sockets.begin(), sockets.end(), socket), sockets.end());
    return closeSocket(socket);
}

bool anyBytesWaiting(const std::vector<curl_socket_t>& sockets) {
    return std::any_of(sockets.begin(), sockets.end(),
                       [](curl_socket_t s) { return bytesWaiting(s) > 0; });
}

// Runs the transfer on the multi handle until it ends, is cancelled, or moves no byte for
// idleSeconds once connected. A byte counts as moved when it waits on the socket (seen
// before libcurl reads it, so a header that arrives a byte at a time counts each byte) or
// when libcurl's counts of bytes sent and received grow.
Outcome runTransfer(CURL* easy, CURLM* multi, const std::vector<curl_socket_t>& sockets,
                    const std::atomic<bool>& cancelled, long idleSeconds) {
    using Clock = std::chrono::steady_clock;
    const auto idleLimit = std::chrono::seconds(idleSeconds);
    Outcome outcome;
    if (CURLMcode rc = curl_multi_add_handle(multi, easy)) {
        outcome.multiError = QString::fromUtf8(curl_multi_strerror(rc));
        return outcome;
    }
    auto lastMove = Clock::now();
    curl_off_t moved = 0;
    for (;;) {
        if (cancelled.load()) {
            outcome.code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (anyBytesWaiting(sockets)) lastMove = Clock::now();
        int running = 0;
        if (CURLMcode rc = curl_multi_perform(multi, &running)) {
            outcome.multiError = QString::fromUtf8(curl_multi_strerror(rc));
            break;
        }
        if (running == 0) {
            int left = 0;
            outcome.code = CURLE_GOT_NOTHING;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left))
                if (msg->msg == CURLMSG_DONE) outcome.code = msg->data.result;
            break;
        }
        // Connecting has its own limit; the idle clock starts once the connection is there.
        if (!outcome.connected && connectedNow(easy)) {
            outcome.connected = true;
            lastMove = Clock::now();
        }
        if (const curl_off_t now = bytesMoved(easy); now != moved) {
            moved = now;
            lastMove = Clock::now();
        }
        auto wait = std::chrono::milliseconds(1000);
        if (outcome.connected) {
            const auto silent = Clock::now() - lastMove;
            if (silent >= idleLimit) {
                outcome.idle = true;
                break;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(idleLimit - silent);
            wait = std::min(wait, left);
        }
        if (CURLMcode rc =
                curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr)) {
            outcome.multiError = QString::fromUtf8(curl_multi_strerror(rc));
            break;
        }
    }
    if (!outcome.connected) outcome.connected = connectedNow(easy);
    curl_multi_remove_handle(multi, easy);
    return outcome;
}

}  // namespace

std::optional<NetworkFailureData> refusedUrl(const QString& url) { return parseUrl(url).refused; }

QByteArray HttpResponse::header(const QByteArray& name) const {
    for (const auto& [n, v] : headers)
        if (n.compare(name, Qt::CaseInsensitive) == 0) return v;
    return {};
}

// main() (and the tests' main) call curl_global_init before any thread starts.
HttpClient::HttpClient() : d_(std::make_unique<Impl>()) {
    d_->easy = curl_easy_init();
    d_->multi = curl_multi_init();
    if (!d_->easy || !d_->multi) throw std::runtime_error("libcurl could not be initialised");
}

HttpClient::~HttpClient() {
    curl_multi_cleanup(d_->multi);
    curl_easy_cleanup(d_->easy);
}

void HttpClient::prepareRequest() {
    headers_.clear();
    headers_.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
}

void HttpClient::setHeader(const QByteArray& name, const QByteArray& value) {
    for (auto& h : headers_) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) {
            h.second = value;
            return;
        }
    }
    headers_.append(qMakePair(name, value));
}

void HttpClient::cancel() {
    cancelled_.store(true);
    curl_multi_wakeup(d_->multi);
}

void HttpClient::setTimeouts(long connectSeconds, long idleSeconds, long totalSeconds) {
    connectTimeout_ = connectSeconds;
    idleTimeout_ = idleSeconds;
    totalTimeout_ = totalSeconds;
    totalTimeoutMs_ = 0;
}

HttpResponse HttpClient::get(const QString& url, QByteArray* bodySink) {
    return perform(url, nullptr, bodySink);
}

HttpResponse HttpClient::post(const QString& url, const QByteArray& body) {
    return perform(url, &body, nullptr);
}

HttpResponse HttpClient::perform(const QString& url, const QByteArray* postBody,
                                 QByteArray* bodySink) {
    if (cancelled_.load()) throw NetworkFailure({.cause = FailureCause::Cancelled});

    ParsedUrl parsed = parseUrl(url);
    if (parsed.refused) throw NetworkFailure(*std::move(parsed.refused));
    const Target& target = parsed.target;

    HttpResponse response;
    QByteArray ownBody;
    QByteArray* body = bodySink ? bodySink : &ownBody;
    body->clear();
    Transfer transfer{&response, body};

    CURL* easy = d_->easy;
    curl_easy_reset(easy);
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(easy, CURLOPT_CURLU, parsed.url.get());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                         static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, keepConnections_ ? 0L : 1L);
    if (totalTimeoutMs_ > 0)
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         std::min(connectTimeout_ * 1000, totalTimeoutMs_));
    else
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, connectTimeout_);
    // The idle limit is the loop's below: libcurl's low-speed limit is an average rate, which
    // a byte every few seconds fails although no wait was long.
    if (totalTimeoutMs_ > 0)
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, totalTimeoutMs_);
    else
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, totalTimeout_);
    // No encoding is asked for (no CURLOPT_ACCEPT_ENCODING), and none is undone: without
    // this, libcurl inflates "Transfer-Encoding: gzip" unasked. Chunked still is decoded.
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &onSocketOpened);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &d_->sockets);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &onSocketClosing);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &d_->sockets);
    AddressCheck addressCheck{&addressFilter_};
    if (addressFilter_) {
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
        curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &addressCheck);
    }

    // The header set, and nothing of libcurl's own beyond what the transport needs.
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers_)
        list = curl_slist_append(list, (name + ": " + value).constData());
    list = curl_slist_append(list, "Accept:");
    list = curl_slist_append(list, "Expect:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(list,
                                                                           &curl_slist_free_all);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

    if (postBody) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, postBody->constData());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(postBody->size()));
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }

    Outcome outcome = runTransfer(easy, d_->multi, d_->sockets, cancelled_, idleTimeout_);
    outcome.addressRefused = addressCheck.refused && !addressCheck.opened;
    curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

    if (outcome.code != CURLE_OK || outcome.idle || !outcome.multiError.isEmpty()) {
        // Whatever arrived goes, the caller's sink included: memory is given back at once.
        body->clear();
        throw NetworkFailure(failureOf(outcome, errorBuffer, transfer.stop, target, easy,
                                       {connectTimeout_, idleTimeout_, totalTimeout_}));
    }

    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    response.statusCode = static_cast<int>(code);
    if (!bodySink) response.body = std::move(ownBody);
    return response;
}

}  // namespace velmora
