#include "WebGate.h"

#include <sodium.h>

#include <QString>

namespace velmora::cli::serve {

namespace {

using httpserver::Request;
using httpserver::Responder;
using httpserver::Response;

Response plain(int status, const QString& text) {
    return Response{
        status, "text/plain; charset=utf-8", (text + u'\n').toUtf8().toStdString(), {}, false};
}

ClientCertificate shownCertificate(httpserver::PeerCertificate peer) {
    switch (peer) {
        case httpserver::PeerCertificate::Verified:
            return ClientCertificate::Verified;
        case httpserver::PeerCertificate::Unverified:
            return ClientCertificate::Unverified;
        case httpserver::PeerCertificate::None:
            break;
    }
    return ClientCertificate::None;
}

}  // namespace

httpserver::Handlers guardedHandlers(httpserver::Handlers inner, std::shared_ptr<BasicAuth> auth,
                                     ClientAuth clientAuth) {
    auto handle =
        std::make_shared<std::function<void(const Request&, Responder)>>(std::move(inner.handle));
    inner.handle = [handle, auth, clientAuth](const Request& request, Responder responder) {
        if (!clientCertificateAccepted(clientAuth, shownCertificate(request.peerCertificate))) {
            Response refused = plain(
                403, QStringLiteral("Нужен сертификат клиента, подписанный центром сертификации "
                                    "из client_ca_file."));
            refused.close = true;
            return responder.send(std::move(refused));
        }
        if (!auth) return (*handle)(request, std::move(responder));
        auto kept = std::make_shared<Request>(request);
        auth->authorize(request.header("Authorization"), [handle, kept,
                                                          responder](BasicAuth::Verdict verdict) {
            switch (verdict) {
                case BasicAuth::Verdict::Allowed:
                    try {
                        (*handle)(*kept, responder);
                    } catch (...) {
                        responder.send(plain(500, QStringLiteral("Внутренняя ошибка экспортёра.")));
                    }
                    return;
                case BasicAuth::Verdict::Refused: {
                    Response refused = plain(
                        401,
                        QStringLiteral("Нужны верные имя пользователя и пароль (HTTP Basic)."));
                    refused.headers.emplace_back(
                        "WWW-Authenticate", "Basic realm=\"velmora-cli serve\", charset=\"UTF-8\"");
                    return responder.send(std::move(refused));
                }
                case BasicAuth::Verdict::Busy: {
                    Response busy = plain(503, QStringLiteral("Экспортёр занят проверкой паролей; "
                                                              "повторите запрос позже."));
                    busy.headers.emplace_back("Retry-After", "1");
                    return responder.send(std::move(busy));
                }
            }
        });
    };
    return inner;
}

std::shared_ptr<const httpserver::Tls> serverTls(const TlsServerSettings& settings) {
    auto* tls = new httpserver::Tls{settings.certPem, settings.keyPem.text(), settings.clientCaPem,
                                    settings.priorities()};
    return std::shared_ptr<const httpserver::Tls>(tls, [](const httpserver::Tls* t) {
        auto* owned = const_cast<httpserver::Tls*>(t);
        sodium_memzero(owned->keyPem.data(), owned->keyPem.size());
        delete owned;
    });
}

}  // namespace velmora::cli::serve
