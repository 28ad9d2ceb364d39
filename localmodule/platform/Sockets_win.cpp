// clang-format off: winsock2.h before anything that pulls in windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include "platform/Sockets.h"

namespace velmora {

// FIONREAD fills a u_long here; a failed query gives 0, the same as an empty queue.
unsigned long bytesWaiting(curl_socket_t socket) {
    u_long waiting = 0;
    if (ioctlsocket(socket, FIONREAD, &waiting) != 0) return 0;
    return waiting;
}

// A Winsock socket is not a C runtime descriptor, so close() would not do.
int closeSocket(curl_socket_t socket) { return closesocket(socket); }

QByteArray addressBytes(const curl_sockaddr& address) {
    if (address.family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address.addr);
        return QByteArray(reinterpret_cast<const char*>(&in->sin_addr), 4);
    }
    if (address.family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(&address.addr);
        return QByteArray(reinterpret_cast<const char*>(&in->sin6_addr), 16);
    }
    return {};
}

// Winsock must be started before this call; otherwise it returns INVALID_SOCKET, which is
// libcurl's CURL_SOCKET_BAD on Windows.
curl_socket_t openSocket(const curl_sockaddr& address) {
    return ::socket(address.family, address.socktype, address.protocol);
}

}  // namespace velmora
