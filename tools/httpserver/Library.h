#pragma once

#include <microhttpd.h>

#include <string>
#include <string_view>

#include "HttpServer.h"
#include "platform/Socket.h"

// What both servers do the same with the library and the sockets; not for their users.
namespace velmora::httpserver::detail {

bool equalNoCase(std::string_view a, std::string_view b);
Endpoint endpointOf(const sockaddr_storage& address);
// The local and the peer address of a connected socket.
void endpointsOf(platform::Socket socket, Endpoint& local, Endpoint& peer);
// A complete head as the library parsed it: method, target (`rawTarget` when known, as sent),
// path, version, headers and query.
Request readHead(MHD_Connection* connection, const char* url, const char* method,
                 const char* version, const std::string& rawTarget);
// The head's size as the library counted it.
std::size_t headBytes(MHD_Connection* connection);
MHD_Result queueResponse(MHD_Connection* connection, const Response& response);
// Resolves and binds the first address that can be had; throws as Server::listen says.
platform::Socket bindListening(const std::string& host, int port, Endpoint& bound);

}  // namespace velmora::httpserver::detail
