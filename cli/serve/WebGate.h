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

// The server's TLS material; the key is wiped when the server lets it go.
std::shared_ptr<const httpserver::Tls> serverTls(const TlsServerSettings& settings);

}  // namespace velmora::cli::serve
