#pragma once

#include <memory>

#include "BasicAuth.h"
#include "HttpServer.h"
#include "WebConfig.h"

namespace velmora::cli::serve {

// What a request must show before the exporter sees it: the client certificate the policy
// asks for (403), then the basic auth credentials of a configured user (401, one answer for
// every wrong part; 503 while the checks' queue is full).
httpserver::Handlers guardedHandlers(httpserver::Handlers inner, std::shared_ptr<BasicAuth> auth,
                                     ClientAuth clientAuth);

// The server's TLS material.
httpserver::TlsMaterial serverTls(const TlsServerSettings& settings);

// What the client of a TLS session (a gnutls_session_t) showed, checked against the server's
// trust list; None without a session.
ClientCertificate clientCertificateOf(void* tlsSession);

}  // namespace velmora::cli::serve
