// FD_SETSIZE comes from the build (it must hold the library's sockets and the listeners).
#include <stdexcept>
#include <vector>

#include "platform/Loop.h"

namespace velmora::httpserver::platform {

namespace {

// Call it straight after the failed call, since a later socket call can replace the thread's last
// error.
[[noreturn]] void throwLast(const std::string& what) {
    throw std::system_error(WSAGetLastError(), std::system_category(), what);
}

bool setNonBlocking(Socket socket) {
    u_long on = 1;
    return ioctlsocket(socket, FIONBIO, &on) == 0;
}

// Socket calls need Winsock started; counted by the system, so every loop starts its own.
struct Winsock {
    Winsock() {
        WSADATA data;
        if (const int rc = WSAStartup(MAKEWORD(2, 2), &data); rc != 0)
            throw std::system_error(rc, std::system_category(), "WSAStartup");
    }
    ~Winsock() { WSACleanup(); }
};

}  // namespace

unsigned libraryFlags() { return 0; }  // select, on the sets the loop asks for

// The listeners and the wake-up need room of their own.
std::size_t maxLibrarySockets() { return FD_SETSIZE - 64; }

Socket listenAt(const addrinfo& a, std::error_code& error) {
    // A handle inherited by a child process would keep the address taken after this server has
    // closed its own.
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
        // The error is read before closesocket, which may replace it.
        error.assign(WSAGetLastError(), std::system_category());
        closesocket(s);
        return kNoSocket;
    }
    return s;
}

std::string resolveFailure(int code) { return gai_strerrorA(code); }

void closeSocket(Socket socket) { closesocket(socket); }

void cutSocket(Socket socket) { shutdown(socket, SD_BOTH); }

bool isAddressInUse(const std::error_code& code) { return code.value() == WSAEADDRINUSE; }

// `length` must hold the size of `address` on entry. `connection` is the caller's to close only
// when the result is Connection; with TryAgain it may name a socket already closed here.
Accepted acceptOne(Socket listener, Socket& connection, sockaddr_storage& address,
                   socklen_t& length) {
    connection = accept(listener, reinterpret_cast<sockaddr*>(&address), &length);
    if (connection != INVALID_SOCKET) {
        if (setNonBlocking(connection)) return Accepted::Connection;
        closesocket(connection);
        return Accepted::TryAgain;
    }
    switch (WSAGetLastError()) {
        // This one connection was lost before it could be accepted, but others may be waiting
        // behind it.
        case WSAEINTR:
        case WSAECONNRESET:
            return Accepted::TryAgain;
        // The connection stays in the queue and the listener stays readable, so a select that
        // still watched it would return at once, again and again; setAccepting(false) stops that.
        case WSAEMFILE:
        case WSAENOBUFS:
            return Accepted::OutOfResources;
        // Mostly WSAEWOULDBLOCK, an empty queue; other errors end the round of accepting as well.
        default:
            return Accepted::NoneWaiting;
    }
}

struct Loop::State {
    // Declared first, so Winsock starts before any socket is made and is released last; ~Loop
    // closes the wake-up socket before this state is destroyed.
    Winsock winsock;
    // A datagram socket connected to itself: what another thread sends ends a select.
    SOCKET wake = INVALID_SOCKET;
    MHD_Daemon* daemon = nullptr;
    struct Listener {
        SOCKET socket;
        bool accepting;
    };
    // A listener's position here is the index that setAccepting takes and that turn passes to
    // `acceptable`. The sockets are not closed by the loop.
    std::vector<Listener> listeners;
};

// Bound with port 0, the socket gets a free port, getsockname reads it back, and connecting to
// that address lets wake() send without naming one. Being connected also keeps out datagrams from
// other senders.
Loop::Loop() : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.wake = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s.wake == INVALID_SOCKET) throwLast("wake-up socket");
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof self;
    if (bind(s.wake, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        getsockname(s.wake, reinterpret_cast<sockaddr*>(&self), &length) != 0 ||
        connect(s.wake, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        !setNonBlocking(s.wake)) {
        // The destructor does not run when a constructor throws, so the socket is closed here,
        // after its error has been saved.
        const int cause = WSAGetLastError();
        closesocket(s.wake);
        throw std::system_error(cause, std::system_category(), "wake-up socket");
    }
}

Loop::~Loop() { closesocket(state_->wake); }

void Loop::attach(MHD_Daemon* daemon) { state_->daemon = daemon; }

void Loop::addListener(Socket listener) { state_->listeners.push_back({listener, true}); }

void Loop::setAccepting(std::size_t listener, bool accepting) {
    state_->listeners[listener].accepting = accepting;
}

void Loop::wake() {
    const char one = 1;
    // A full buffer already holds a wake-up.
    send(state_->wake, &one, 1, 0);
}

// Needs attach() first. The sets are built afresh each time because select overwrites them with
// what is ready.
void Loop::turn(int timeoutMs, const std::function<void(std::size_t)>& acceptable) {
    State& s = *state_;
    fd_set reading, writing, failing;
    FD_ZERO(&reading);
    FD_ZERO(&writing);
    FD_ZERO(&failing);
    MHD_socket highest = 0;
    MHD_get_fdset2(s.daemon, &reading, &writing, &failing, &highest, FD_SETSIZE);
    FD_SET(s.wake, &reading);
    for (const State::Listener& listener : s.listeners)
        if (listener.accepting) FD_SET(listener.socket, &reading);
    timeval wait{};
    if (timeoutMs >= 0) {
        // 2500 ms becomes 2 s and 500000 µs.
        wait.tv_sec = timeoutMs / 1000;
        wait.tv_usec = (timeoutMs % 1000) * 1000;
    }
    // Winsock ignores the first argument, so `highest` is not needed; a null timeout waits without
    // limit.
    if (select(0, &reading, &writing, &failing, timeoutMs >= 0 ? &wait : nullptr) == SOCKET_ERROR) {
        if (WSAGetLastError() != WSAEINTR) throwLast("select");
        // After a failed select the sets say nothing reliable; emptied, they make no socket look
        // ready and the turn goes on.
        FD_ZERO(&reading);
        FD_ZERO(&writing);
        FD_ZERO(&failing);
    }
    if (FD_ISSET(s.wake, &reading)) {
        char drained[64];
        // Reads until the non-blocking socket is empty, so several wake-ups count as one; a
        // datagram left behind would end the next select at once.
        while (recv(s.wake, drained, sizeof drained, 0) > 0) {
        }
    }
    // `accepting` is checked again because a call for an earlier listener may have switched this
    // one off.
    for (std::size_t i = 0; i < s.listeners.size(); ++i)
        if (s.listeners[i].accepting && FD_ISSET(s.listeners[i].socket, &reading)) acceptable(i);
    // Runs even when nothing is ready, since the library also closes idle connections on its turn.
    MHD_run_from_select(s.daemon, &reading, &writing, &failing);
}

void Loop::runLibrary() { MHD_run(state_->daemon); }

}  // namespace velmora::httpserver::platform
