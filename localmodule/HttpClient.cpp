#include "HttpClient.h"

#include <curl/curl.h>

#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <optional>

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
        t->stop = Stop::OutOfMemory;
        return 0;
    }
}

const QString kCrLf = QStringLiteral("\r\n");
const QString kDetails = QStringLiteral("\r\nПодробности: ");
const QString kDefaultAddress = QStringLiteral("http://127.0.0.1:5995");

// A message box wraps its text where Qt's line breaking allows, inside an address too
// ("http://" | "lm-" | "kassa1:" | "5995"). A word joiner at each of those places keeps the
// address on one line; it is invisible and, unlike U+2011, needs no glyph of the font.
QString unbroken(const QString& address) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Line, address);
    QString out;
    out.reserve(address.size() * 2);
    for (qsizetype i = 0; i < address.size(); ++i) {
        if (i > 0) {
            finder.setPosition(i);
            if (finder.isAtBoundary()) out += QChar(0x2060);
        }
        out += address[i];
    }
    return out;
}

// The address as the admin knows it: scheme, host and port, never the user-info part.
struct Target {
    QString scheme;
    QString host;
    QString address;  // already unbroken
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
    t.scheme = urlPart(url, CURLUPART_SCHEME).toLower();
    t.host = urlPart(url, CURLUPART_HOST);
    const QString port = urlPart(url, CURLUPART_PORT);
    t.address = unbroken(t.scheme + QStringLiteral("://") + t.host +
                         (port.isEmpty() ? QString() : u':' + port));
    return t;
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

QString noSchemeText(const QString& url) {
    // The admin's own host with http:// in front, where it looks like a host and a port;
    // anything else typed there (a password in the wrong field, say) stays out of the message.
    QString authority = url.left(url.indexOf(QRegularExpression(QStringLiteral("[/?#]"))));
    authority = authority.mid(authority.lastIndexOf(u'@') + 1);
    static const QRegularExpression hostAndPort(
        QStringLiteral("^([A-Za-z0-9.-]{1,253}|\\[[0-9A-Fa-f:.]{2,45}\\])(:[0-9]{1,5})?$"));
    const QString example = hostAndPort.match(authority).hasMatch()
                                ? QStringLiteral("http://") + authority
                                : kDefaultAddress;
    return QStringLiteral(
               "В адресе ЛМ не хватает http://. Укажите адрес в виде "
               "http://адрес:порт, например %1.")
        .arg(unbroken(example));
}

// First lines that several causes share.
QString tooLargeText(const QString& address) {
    return QStringLiteral(
               "ЛМ по адресу %1 прислал слишком большой ответ. Вероятно, по этому адресу "
               "работает другая программа: проверьте адрес и порт.")
        .arg(address);
}

QString notTheModuleText(const QString& address) {
    return QStringLiteral(
               "По адресу %1 отвечает не ЛМ: ответ пришёл не по протоколу HTTP. Проверьте "
               "адрес и порт.")
        .arg(address);
}

QString failureText(CURLcode code, const char* errorBuffer, const Transfer& transfer,
                    const Target& target, bool connected) {
    QString detail = QString::fromUtf8(errorBuffer[0] ? errorBuffer : curl_easy_strerror(code));
    if (!target.host.isEmpty()) detail.replace(target.host, unbroken(target.host));
    const QString& a = target.address;
    switch (transfer.stop) {
        case Stop::BodyTooLarge:
            return tooLargeText(a) + kDetails +
                   QStringLiteral("ответ длиннее %1 байт.").arg(kMaxAnswerBodyBytes);
        case Stop::HeadersTooLarge:
            return tooLargeText(a) + kDetails +
                   QStringLiteral("заголовки ответа длиннее %1 строк или %2 байт.")
                       .arg(kMaxAnswerHeaderLines)
                       .arg(kMaxAnswerHeaderBytes);
        case Stop::UnaskedEncoding:
            return notTheModuleText(a) + kDetails +
                   QStringLiteral(
                       "ответ пришёл сжатым (Transfer-Encoding), хотя программа "
                       "сжатия не запрашивала.");
        case Stop::OutOfMemory:
            return QStringLiteral(
                       "Не хватило памяти, чтобы принять ответ ЛМ по адресу %1. "
                       "Закройте лишние программы и повторите запрос.")
                .arg(a);
        case Stop::None:
            break;
    }
    QString cause;
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            cause = QStringLiteral(
                        "Компьютер «%1» не найден в сети. Проверьте имя компьютера в "
                        "адресе ЛМ или укажите вместо имени его числовой адрес, "
                        "например 192.168.1.10.")
                        .arg(unbroken(target.host));
            break;
        case CURLE_COULDNT_CONNECT:
            cause = QStringLiteral(
                        "Не удалось подключиться к ЛМ по адресу %1. Проверьте, что ЛМ "
                        "запущен и что адрес и порт указаны верно.")
                        .arg(a);
            break;
        case CURLE_OPERATION_TIMEDOUT:
            cause = connected ? QStringLiteral(
                                    "ЛМ по адресу %1 не прислал ответ вовремя. "
                                    "Возможно, ЛМ занят или завис: повторите запрос "
                                    "позже, а если не поможет, перезапустите ЛМ.")
                                    .arg(a)
                              : QStringLiteral(
                                    "ЛМ по адресу %1 не ответил на подключение "
                                    "вовремя. Проверьте адрес и что компьютер с ЛМ "
                                    "включён и доступен по сети.")
                                    .arg(a);
            break;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
            cause = QStringLiteral(
                        "Соединение с ЛМ по адресу %1 прервалось до конца ответа. "
                        "Повторите запрос; если ошибка повторится, перезапустите ЛМ.")
                        .arg(a);
            break;
        case CURLE_OUT_OF_MEMORY:  // libcurl's own bound: one header line over 100 KiB
            cause = tooLargeText(a);
            break;
        case CURLE_SSL_CONNECT_ERROR:
            // OpenSSL's words for a plain-HTTP answer to a TLS greeting.
            if (detail.contains(QLatin1String("wrong version number"))) {
                cause = QStringLiteral(
                            "ЛМ по адресу %1 не отвечает по https: вероятно, он "
                            "работает по http. Укажите адрес, начиная с http:// "
                            "вместо https://.")
                            .arg(a);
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
            cause = QStringLiteral(
                        "Не удалось установить защищённое соединение с ЛМ по адресу "
                        "%1. Если ЛМ работает по http, укажите адрес с http://, "
                        "иначе проверьте сертификат ЛМ.")
                        .arg(a);
            break;
        case CURLE_ABORTED_BY_CALLBACK:
            return QStringLiteral("Запрос отменён.");
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:  // the scheme is checked before; here: an HTTP/0.9 reply
        case CURLE_BAD_CONTENT_ENCODING:
            cause = notTheModuleText(a);
            break;
        default:
            cause = QStringLiteral(
                        "Не удалось выполнить запрос к ЛМ по адресу %1. Проверьте "
                        "адрес и что ЛМ запущен, затем повторите запрос.")
                        .arg(a);
            break;
    }
    return cause + kDetails + detail;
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

void HttpClient::setTimeouts(long connectSeconds, long idleSeconds, long totalSeconds) {
    connectTimeout_ = connectSeconds;
    idleTimeout_ = idleSeconds;
    totalTimeout_ = totalSeconds;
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

    // A scheme is looked for first: libcurl's parser refuses "127.0.0.1:5995" or
    // "localhost:5995" as an unknown scheme and would otherwise guess "http://".
    const std::optional<QString> scheme = schemeOf(url);
    if (!scheme) throw NetworkFailure(noSchemeText(url));
    const QString schemeText = scheme->toLower();
    if (schemeText != QLatin1String("http") && schemeText != QLatin1String("https")) {
        throw NetworkFailure(QStringLiteral("Адрес ЛМ должен начинаться с http:// (или https://). "
                                            "Укажите адрес в виде http://адрес:порт.") +
                             kDetails +
                             QStringLiteral("схема «%1» не поддерживается.").arg(scheme->left(32)));
    }
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.toUtf8().constData(), 0)) {
        throw NetworkFailure(QStringLiteral("Адрес ЛМ записан с ошибкой. Проверьте его: нужен вид "
                                            "http://адрес:порт, без пробелов и лишних знаков.") +
                             kDetails + QString::fromUtf8(curl_url_strerror(rc)));
    }
    const Target target = targetOf(parsed.get());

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
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                         static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, connectTimeout_);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, idleTimeout_);
    // A drip of a byte a second passes the rule above; the whole request is bounded too.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, totalTimeout_);
    // No encoding is asked for (no CURLOPT_ACCEPT_ENCODING), and none is undone: without
    // this, libcurl inflates "Transfer-Encoding: gzip" unasked. Chunked still is decoded.
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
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

    if (result != CURLE_OK) {
        // Whatever arrived goes, the caller's sink included: memory is given back at once.
        body->clear();
        curl_off_t connectTime = 0;
        curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectTime);
        throw NetworkFailure(failureText(result, errorBuffer, transfer, target, connectTime > 0));
    }

    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    response.statusCode = static_cast<int>(code);
    if (!bodySink) response.body = std::move(ownBody);
    return response;
}

}  // namespace velmora
