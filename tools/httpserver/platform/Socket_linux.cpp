/*
 * Linux's side of the socket layer: listening sockets are made non-blocking and close-on-exec in
 * one call, and failures are reported as errno values.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/Socket.h"

namespace velmora::httpserver::platform {

// Linux needs no start-up for sockets, so holding one costs nothing.
SocketsReady::SocketsReady() = default;
SocketsReady::~SocketsReady() = default;

Socket listenAt(const addrinfo& a, std::error_code& error) {
    const int fd = socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
    if (fd < 0) {
        error.assign(errno, std::generic_category());
        return kNoSocket;
    }
    // SO_REUSEADDR only: with SO_REUSEPORT a second server could share the address.
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(fd, a.ai_addr, a.ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        // Saved before close, which may change errno.
        error.assign(errno, std::generic_category());
        ::close(fd);
        return kNoSocket;
    }
    return fd;
}

std::string resolveFailure(int code) { return gai_strerror(code); }

void closeSocket(Socket socket) { ::close(socket); }

bool isAddressInUse(const std::error_code& code) { return code.value() == EADDRINUSE; }

bool peerHasGone(Socket socket) {
    char byte;
    // 0 means the peer has closed; an open, quiet connection gives EAGAIN, and a reset gives
    // another error, which counts as gone.
    const ssize_t n = recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace velmora::httpserver::platform
