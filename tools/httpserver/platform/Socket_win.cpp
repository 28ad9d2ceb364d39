/*
 * Wraps Winsock behind the calls declared in platform/Socket.h: errors come back as
 * std::error_code, and listenAt gives either a listening, non-blocking socket or kNoSocket.
 * Winsock has to be started before the other calls work, so a SocketsReady object must outlive the
 * sockets.
 */
#include "platform/Socket.h"

namespace velmora::httpserver::platform {

namespace {

bool setNonBlocking(Socket socket) {
    u_long on = 1;
    return ioctlsocket(socket, FIONBIO, &on) == 0;
}

}  // namespace

SocketsReady::SocketsReady() {
    WSADATA data;
    // WSAStartup returns its error itself; WSAGetLastError cannot be relied on yet. When this
    // throws, the destructor does not run, so WSACleanup follows only a successful start.
    if (const int rc = WSAStartup(MAKEWORD(2, 2), &data); rc != 0)
        throw std::system_error(rc, std::system_category(), "WSAStartup");
}

SocketsReady::~SocketsReady() { WSACleanup(); }

Socket listenAt(const addrinfo& a, std::error_code& error) {
    const SOCKET s = WSASocketW(a.ai_family, a.ai_socktype, a.ai_protocol, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        error.assign(WSAGetLastError(), std::system_category());
        return kNoSocket;
    }
    // Windows' SO_REUSEADDR would let another program take the address over; exclusive use
    // keeps it ours, as SO_REUSEADDR alone does on Linux.
    BOOL yes = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    if (bind(s, a.ai_addr, static_cast<int>(a.ai_addrlen)) != 0 || ::listen(s, SOMAXCONN) != 0 ||
        !setNonBlocking(s)) {
        // Read before closesocket, which can overwrite the thread's last error.
        error.assign(WSAGetLastError(), std::system_category());
        closesocket(s);
        return kNoSocket;
    }
    return s;
}

std::string resolveFailure(int code) { return gai_strerrorA(code); }

void closeSocket(Socket socket) { closesocket(socket); }

bool isAddressInUse(const std::error_code& code) { return code.value() == WSAEADDRINUSE; }

// The library keeps its sockets non-blocking.
bool peerHasGone(Socket socket) {
    char byte;
    // Peeking leaves a waiting byte in place for the next read.
    const int n = recv(socket, &byte, 1, MSG_PEEK);
    return n == 0 || (n == SOCKET_ERROR && WSAGetLastError() != WSAEWOULDBLOCK &&
                      WSAGetLastError() != WSAEINTR);
}

}  // namespace velmora::httpserver::platform
