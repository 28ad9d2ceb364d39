/*
 * Waits in one epoll set on an eventfd, on libmicrohttpd's own epoll descriptor and on the
 * listeners, telling them apart by a tag. attach() and addListener() fill the set; turn() waits,
 * passes ready listeners to a callback and then runs the library, so attach() has to come first.
 * The state has no lock: wake() can come from another thread because it only writes to a
 * descriptor fixed at construction.
 */
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "platform/Loop.h"

namespace velmora::lmsim::platform {

void cutSocket(Socket socket) { ::shutdown(socket, SHUT_RDWR); }

Accepted acceptOne(Socket listener, Socket& connection, sockaddr_storage& address,
                   socklen_t& length) {
    connection = accept4(listener, reinterpret_cast<sockaddr*>(&address), &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connection >= 0) return Accepted::Connection;
    // A signal cut in or this peer has gone; other connections may still be queued.
    if (errno == EINTR || errno == ECONNABORTED) return Accepted::TryAgain;
    // The connection stays in the backlog, so its listener keeps reporting ready until it is
    // accepted or setAccepting() pauses the listener.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        return Accepted::OutOfResources;
    return Accepted::NoneWaiting;
}

// epoll data: 0 the wake-up, 1 the library, 2 + i listener i.
struct Loop::State {
    static constexpr std::uint64_t kWake = 0, kLibrary = 1, kFirstListener = 2;
    int epollFd = -1;
    int wakeFd = -1;
    MHD_Daemon* daemon = nullptr;
    std::vector<int> listeners;
    std::vector<epoll_event> events = std::vector<epoll_event>(64);

    void watch(int fd, std::uint64_t tag, bool reading, int operation) const {
        epoll_event event{};
        // With no events asked for, the descriptor stays registered, and epoll still reports
        // errors and hang-ups on it.
        event.events = reading ? std::uint32_t{EPOLLIN} : 0u;
        event.data.u64 = tag;
        if (epoll_ctl(epollFd, operation, fd, &event) != 0)
            throw std::system_error(errno, std::generic_category(), "epoll");
    }
};

Loop::Loop() : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.epollFd = epoll_create1(EPOLL_CLOEXEC);
    s.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (s.epollFd < 0 || s.wakeFd < 0) {
        // Saved first, because close() may overwrite errno.
        const int cause = errno;
        if (s.epollFd >= 0) ::close(s.epollFd);
        if (s.wakeFd >= 0) ::close(s.wakeFd);
        throw std::system_error(cause, std::generic_category(), "epoll");
    }
    s.watch(s.wakeFd, State::kWake, true, EPOLL_CTL_ADD);
}

Loop::~Loop() {
    ::close(state_->epollFd);
    ::close(state_->wakeFd);
}

void Loop::attach(MHD_Daemon* daemon) {
    const MHD_DaemonInfo* library = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_EPOLL_FD);
    if (!library) throw std::runtime_error("libmicrohttpd could not start");
    state_->daemon = daemon;
    state_->watch(library->epoll_fd, State::kLibrary, true, EPOLL_CTL_ADD);
}

void Loop::addListener(Socket listener) {
    State& s = *state_;
    // The size before the push gives the tag: the third listener gets 2 + 2 = 4, which turn() maps
    // back to index 2.
    s.watch(listener, State::kFirstListener + s.listeners.size(), true, EPOLL_CTL_ADD);
    s.listeners.push_back(listener);
}

void Loop::setAccepting(std::size_t listener, bool accepting) {
    State& s = *state_;
    s.watch(s.listeners[listener], State::kFirstListener + listener, accepting, EPOLL_CTL_MOD);
}

void Loop::wake() {
    const std::uint64_t one = 1;
    // A full counter already holds a wake-up.
    if (::write(state_->wakeFd, &one, sizeof one) < 0) return;
}

void Loop::turn(int timeoutMs, const std::function<void(std::size_t)>& acceptable) {
    State& s = *state_;
    const int n =
        epoll_wait(s.epollFd, s.events.data(), static_cast<int>(s.events.size()), timeoutMs);
    // A signal leaves n at -1, which skips the loop below but still runs the library.
    if (n < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "epoll");
    for (int i = 0; i < n; ++i) {
        const std::uint64_t tag = s.events[i].data.u64;
        if (tag == State::kWake) {
            std::uint64_t count;
            // Reading resets the counter; left unread, it would make every later wait return at
            // once.
            if (::read(s.wakeFd, &count, sizeof count) < 0) continue;
        } else if (tag >= State::kFirstListener) {
            acceptable(tag - State::kFirstListener);
        }
    }
    MHD_run(s.daemon);
}

void Loop::runLibrary() { MHD_run(state_->daemon); }

}  // namespace velmora::lmsim::platform
