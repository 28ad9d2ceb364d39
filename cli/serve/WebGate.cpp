/*
 * Wraps the exporter's request handler so that a request first passes the client certificate
 * policy, then the password check, and fills the TLS settings the server starts with. The
 * certificate is judged again for each request from its TLS session, while the password check
 * answers through a callback that may come after the wrapper has returned. So the inner handler
 * and the request live in shared pointers, which the callback holds.
 */
#include "WebGate.h"

#include <gnutls/gnutls.h>

#include <QString>

namespace velmora::cli::serve {

namespace {

using httpserver::Request;
using httpserver::Responder;
using httpserver::Response;

Response plain(int status, const QString& text) {
    // The body ends with a line break, and callers add their own headers or set close afterwards.
    return Response{
        status, "text/plain; charset=utf-8", (text + u'\n').toUtf8().toStdString(), {}, false};
}

}  // namespace

httpserver::Handlers guardedHandlers(httpserver::Handlers inner, std::shared_ptr<BasicAuth> auth,
                                     ClientAuth clientAuth) {
    // The callback below needs the handler too, so both lambdas share one copy instead of each
    // owning its own.
    auto handle =
        std::make_shared<std::function<void(const Request&, Responder)>>(std::move(inner.handle));
    inner.handle = [handle, auth, clientAuth](const Request& request, Responder responder) {
        // This comes before the password check, so a client without the needed certificate takes
        // no place in the queue.
        if (!clientCertificateAccepted(clientAuth, clientCertificateOf(request.tlsSession))) {
            Response refused = plain(
                403, QStringLiteral("Нужен сертификат клиента, подписанный центром сертификации "
                                    "из client_ca_file."));
            // The certificate belongs to the TLS session, so another request on this connection
            // would be judged by the same one.
            refused.close = true;
            return responder.send(std::move(refused));
        }
        // With no users configured the handler runs at once, and what it throws goes to this
        // wrapper's caller.
        if (!auth) return (*handle)(request, std::move(responder));
        // The request is only borrowed for this call, so the callback needs a copy that lasts
        // until the verdict.
        auto kept = std::make_shared<Request>(request);
        // A non-zero result is the number to cancel the check by; zero means there is nothing to
        // cancel.
        const std::uint64_t waiting = auth->authorize(
            request.header("Authorization"), [handle, kept, responder](BasicAuth::Verdict verdict) {
                switch (verdict) {
                    case BasicAuth::Verdict::Allowed:
                        // A verdict may arrive when the wrapper's caller is no longer on the stack
                        // to catch this, so the client gets its answer here.
                        try {
                            (*handle)(*kept, responder);
                        } catch (...) {
                            responder.send(
                                plain(500, QStringLiteral("Внутренняя ошибка экспортёра.")));
                        }
                        return;
                    case BasicAuth::Verdict::Refused: {
                        Response refused = plain(
                            401,
                            QStringLiteral("Нужны верные имя пользователя и пароль (HTTP Basic)."));
                        refused.headers.emplace_back(
                            "WWW-Authenticate",
                            "Basic realm=\"velmora-cli serve\", charset=\"UTF-8\"");
                        return responder.send(std::move(refused));
                    }
                    case BasicAuth::Verdict::Busy: {
                        Response busy =
                            plain(503, QStringLiteral("Экспортёр занят проверкой паролей; "
                                                      "повторите запрос позже."));
                        // The value is in seconds.
                        busy.headers.emplace_back("Retry-After", "1");
                        return responder.send(std::move(busy));
                    }
                }
            });
        // A client that leaves while its check waits frees the check's place in the queue.
        if (waiting) responder.whenGone([auth, waiting] { auth->cancel(waiting); });
    };
    return inner;
}

httpserver::TlsMaterial serverTls(const TlsServerSettings& settings) {
    httpserver::TlsMaterial tls;
    tls.key = settings.keyPem.text();
    tls.certificate = settings.certPem;
    tls.trust = settings.clientCaPem;
    tls.priorities = settings.priorities();
    return tls;
}

// The handshake lets a client through without a certificate or with one that no trusted CA
// signed; the policy decides per request.
ClientCertificate clientCertificateOf(void* tlsSession) {
    if (!tlsSession) return ClientCertificate::None;
    auto* session = static_cast<gnutls_session_t>(tlsSession);
    unsigned count = 0;
    // GnuTLS gives a null list when the peer sent no certificate.
    if (!gnutls_certificate_get_peers(session, &count) || count == 0)
        return ClientCertificate::None;
    // Two results count: the return code tells whether the check could run at all, and status
    // holds a bit for each fault found in the chain. Only success together with a zero status is
    // Verified.
    unsigned status = 0;
    if (gnutls_certificate_verify_peers2(session, &status) != GNUTLS_E_SUCCESS || status != 0)
        return ClientCertificate::Unverified;
    return ClientCertificate::Verified;
}

}  // namespace velmora::cli::serve
