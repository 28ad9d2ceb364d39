#pragma once

#include <microhttpd.h>

#include <cstddef>
#include <functional>
#include <memory>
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

// What the server's one thread stands on, per system: its sockets, and the wait for the
// listeners, the library's sockets and a wake-up from other threads (epoll and an eventfd on
// Linux; select and a datagram socket to itself on Windows, where the library has no epoll).
namespace velmora::httpserver::platform {

using Socket = MHD_socket;
inline constexpr Socket kNoSocket = MHD_INVALID_SOCKET;

// The library's polling mode that suits this loop.
unsigned libraryFlags();
// The most sockets the library may hold at once for this loop.
std::size_t maxLibrarySockets();

// A non-blocking socket listening at one resolved address, that no other server can share;
// kNoSocket with `error` set when it cannot be had.
Socket listenAt(const addrinfo& address, std::error_code& error);
// Why a host's name did not resolve, as the system says it.
std::string resolveFailure(int code);
void closeSocket(Socket socket);
// Ends both directions; the library notices on its next turn and closes the socket itself.
void cutSocket(Socket socket);
// Whether a bind failed because another socket holds the address.
bool isAddressInUse(const std::error_code& code);

enum class Accepted { Connection, TryAgain, NoneWaiting, OutOfResources };
// One waiting connection, non-blocking, with its peer's address.
Accepted acceptOne(Socket listener, Socket& connection, sockaddr_storage& address,
                   socklen_t& length);

class Loop {
  public:
    Loop();  // throws std::system_error
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Once the library has started; throws std::runtime_error when it cannot be watched.
    void attach(MHD_Daemon* daemon);
    void addListener(Socket listener);
    // A listener that is not accepting is not watched (while the process lacks descriptors).
    void setAccepting(std::size_t listener, bool accepting);
    // From any thread: ends the current or the next wait.
    void wake();
    // Waits up to timeoutMs (-1: no limit) for anything to do, calls `acceptable` for each
    // listener with connections waiting, then lets the library serve its connections.
    void turn(int timeoutMs, const std::function<void(std::size_t)>& acceptable);
    // The library's turn alone, at the end.
    void runLibrary();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace velmora::httpserver::platform
