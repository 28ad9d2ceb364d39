#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "platform/Socket.h"

// What the simulator's loop stands on: epoll and an eventfd for the wait for the listeners,
// the library's sockets and a wake-up from other threads.
namespace velmora::lmsim::platform {

using httpserver::platform::Socket;

// Ends both directions; the library notices on its next turn and closes the socket itself.
void cutSocket(Socket socket);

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

}  // namespace velmora::lmsim::platform
