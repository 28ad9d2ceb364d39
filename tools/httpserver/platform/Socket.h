#pragma once

#include <microhttpd.h>

#include <string>
#include <system_error>

// The socket API, for the shared code too (addresses, getaddrinfo, inet_ntop).
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

// What differs per system in the servers' sockets.
namespace velmora::httpserver::platform {

using Socket = MHD_socket;
inline constexpr Socket kNoSocket = MHD_INVALID_SOCKET;

// Socket calls need Winsock started on Windows; nothing elsewhere. Counted by the system, so
// every server holds one.
struct SocketsReady {
    SocketsReady();  // throws std::system_error
    ~SocketsReady();
    SocketsReady(const SocketsReady&) = delete;
    SocketsReady& operator=(const SocketsReady&) = delete;
};

// A non-blocking socket listening at one resolved address, that no other server can share;
// kNoSocket with `error` set when it cannot be had.
Socket listenAt(const addrinfo& address, std::error_code& error);
// Why a host's name did not resolve, as the system says it.
std::string resolveFailure(int code);
void closeSocket(Socket socket);
// Whether a bind failed because another socket holds the address.
bool isAddressInUse(const std::error_code& code);
// Whether the peer of a connection that is not being read has closed it or reset it; the
// bytes waiting are left for the reader.
bool peerHasGone(Socket socket);

}  // namespace velmora::httpserver::platform
