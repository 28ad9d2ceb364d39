/*
 * Wraps the POSIX socket calls behind libcurl's own types, so that callers need no system headers.
 * The functions share no state and work on the descriptor or address passed in.
 */
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Sockets.h"

namespace velmora {

unsigned long bytesWaiting(curl_socket_t socket) {
    int waiting = 0;
    // A failed query and an empty queue both read as 0.
    if (ioctl(socket, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
    return static_cast<unsigned long>(waiting);
}

int closeSocket(curl_socket_t socket) { return close(socket); }

QByteArray addressBytes(const curl_sockaddr& address) {
    if (address.family == AF_INET) {
        // The address bytes already lie in network order and are copied without swapping.
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address.addr);
        return QByteArray(reinterpret_cast<const char*>(&in->sin_addr), 4);
    }
    if (address.family == AF_INET6) {
        const auto* in = reinterpret_cast<const sockaddr_in6*>(&address.addr);
        return QByteArray(reinterpret_cast<const char*>(&in->sin6_addr), 16);
    }
    return {};
}

curl_socket_t openSocket(const curl_sockaddr& address) {
    return ::socket(address.family, address.socktype, address.protocol);
}

}  // namespace velmora
