#include "HttpClient.h"

#include <curl/curl.h>


namespace velmora {

namespace {

struct Transfer {
    HttpResponse* response;
    QByteArray* body;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->body->append(data, static_cast<qsizetype>(size * count));
    return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    QByteArray line(data, static_cast<qsizetype>(size * count));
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
        t->response->headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    return size * count;
}

QString failureText(CURLcode code, const char* errorBuffer) {
    const QString detail = QString::fromUtf8(errorBuffer[0] ? errorBuffer : curl_easy_strerror(code));
    QString cause;
    switch (code) {
        case CURLE_URL_MALFORMAT:
            cause = QStringLiteral("Неверный адрес хоста");
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
            cause = QStringLiteral("Не удалось найти сервер по имени");
            break;
        case CURLE_COULDNT_CONNECT:
            cause = QStringLiteral("Не удалось подключиться к серверу");
            break;
        case CURLE_OPERATION_TIMEDOUT:
            cause = QStringLiteral("Сервер не ответил вовремя");
            break;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
            cause = QStringLiteral("Соединение с сервером прервано");
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
            cause = QStringLiteral("Ошибка защищённого соединения (TLS)");
            break;
        case CURLE_ABORTED_BY_CALLBACK:
            return QStringLiteral("Запрос отменён.");
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:  // the scheme is checked before; here: an HTTP/0.9 reply
            cause = QStringLiteral("Сервер прислал ответ не по протоколу HTTP");
            break;
        default:
            cause = QStringLiteral("Ошибка сетевого запроса");
            break;
    }
    return cause + QStringLiteral(": ") + detail;
}

}  // namespace

QByteArray HttpResponse::header(const QByteArray& name) const {
    for (const auto& [n, v] : headers)
        if (n.compare(name, Qt::CaseInsensitive) == 0) return v;
    return {};
}

struct HttpClient::Impl {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
};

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

void HttpClient::setTimeouts(long connectSeconds, long idleSeconds) {
    connectTimeout_ = connectSeconds;
    idleTimeout_ = idleSeconds;
}

HttpResponse HttpClient::get(const QString& url, QByteArray* bodySink) {
    return perform(url, nullptr, bodySink);
}

HttpResponse HttpClient::post(const QString& url, const QByteArray& body) {
    return perform(url, &body, nullptr);
}

HttpResponse HttpClient::perform(const QString& url, const QByteArray* postBody,
                                 QByteArray* bodySink) {
    if (cancelled_.load()) throw NetworkFailure(QStringLiteral("Запрос отменён."));

    // Parse the URL ourselves: libcurl would otherwise guess "http://" for a bare host.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.toUtf8().constData(), 0)) {
        throw NetworkFailure(QStringLiteral("Неверный адрес хоста: ") +
                             QString::fromUtf8(curl_url_strerror(rc)));
    }
    char* scheme = nullptr;
    curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0);
    const QString schemeText = QString::fromUtf8(scheme ? scheme : "").toLower();
    curl_free(scheme);
    if (schemeText != QLatin1String("http") && schemeText != QLatin1String("https")) {
        throw NetworkFailure(QStringLiteral("Неверный адрес хоста: схема «%1» не поддерживается, "
                                            "укажите http:// или https://")
                                 .arg(schemeText));
    }

    HttpResponse response;
    QByteArray ownBody;
    QByteArray* body = bodySink ? bodySink : &ownBody;
    body->clear();
    Transfer transfer{&response, body};

    CURL* easy = d_->easy;
    curl_easy_reset(easy);
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(easy, CURLOPT_CURLU, parsed.get());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, connectTimeout_);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, idleTimeout_);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);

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

    CURLcode result = CURLE_OK;
    curl_multi_add_handle(d_->multi, easy);
    for (;;) {
        if (cancelled_.load()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int running = 0;
        if (curl_multi_perform(d_->multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            result = CURLE_GOT_NOTHING;
            while (CURLMsg* msg = curl_multi_info_read(d_->multi, &left))
                if (msg->msg == CURLMSG_DONE) result = msg->data.result;
            break;
        }
        curl_multi_poll(d_->multi, nullptr, 0, 1000, nullptr);
    }
    curl_multi_remove_handle(d_->multi, easy);
    curl_easy_setopt(easy, CURLOPT_CURLU, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);

    if (result != CURLE_OK) throw NetworkFailure(failureText(result, errorBuffer));

    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    response.statusCode = static_cast<int>(code);
    if (!bodySink) response.body = std::move(ownBody);
    return response;
}

}  // namespace velmora
