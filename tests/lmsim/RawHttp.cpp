/*
 * Opens raw TCP sockets, pushes bytes through them and splits what comes back into an HTTP head
 * and body. Waiting for input goes through receiveSome, which polls against a fixed end time, so
 * one time-out covers a whole answer and not each single read. exchange connects and hands the
 * descriptor to exchangeOn, which sends, reads through readAnswer and closes. Descriptors from the
 * connect functions otherwise stay with the caller, who has to close them.
 */
#include "RawHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace velmora::lmsim::test {

namespace {

using Steady = std::chrono::steady_clock;

// poll takes a negative time-out as "wait without limit", so an end time already passed has to
// give 0, which makes poll return at once.
int msLeft(Steady::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Steady::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // tolower is undefined for negative values other than EOF, and bytes from 0x80 up can be
    // negative as plain char, hence the casts.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Receives into `into` until the time-out; false when the connection ended.
bool receiveSome(int fd, std::string& into, Steady::time_point end) {
    pollfd p{fd, POLLIN, 0};
    // Running out of time gives true as well, so callers must check the clock themselves to leave
    // their loops.
    if (poll(&p, 1, msLeft(end)) <= 0) return true;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

std::string RawAnswer::header(std::string_view name) const {
    // Starting at the first CRLF skips the status line. The last header has no CRLF behind it,
    // because head ends before the blank line; end is then npos, the line runs to the end of head
    // and the loop stops.
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string_view line =
            std::string_view(head).substr(start, end == std::string::npos ? end : end - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && equalNoCase(line.substr(0, colon), name)) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
                value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.remove_suffix(1);
            return std::string(value);
        }
        at = end;
    }
    // An absent header and one with an empty value look the same here; hasHeader tells them apart.
    return {};
}

bool RawAnswer::hasHeader(std::string_view name) const {
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos) {
        const std::size_t start = at + 2;
        const std::size_t colon = head.find(':', start);
        const std::size_t end = head.find("\r\n", start);
        // The search for the colon runs over the rest of head, so a colon beyond this line's end
        // belongs to a later header and must not count.
        if (colon != std::string::npos && (end == std::string::npos || colon < end) &&
            equalNoCase(std::string_view(head).substr(start, colon - start), name))
            return true;
        at = end;
    }
    return false;
}

int connectLoopback(int port, bool v6) {
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage address{};
    if (v6) {
        auto& a = reinterpret_cast<sockaddr_in6&>(address);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        a.sin6_addr = in6addr_loopback;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(address);
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    const socklen_t length = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int connectV4(const std::string& address, int port, const std::string& from) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port in `a` is still 0 here, which lets the system pick the source port. The same
    // structure then holds the destination, so its port may be set only after bind.
    if (!from.empty()) {
        inet_pton(AF_INET, from.c_str(), &a.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
    }
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
        // SIGPIPE, which would end the test process. One call may take only part of the bytes,
        // hence the loop.
        const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

RawAnswer readAnswer(int fd, std::chrono::milliseconds timeout) {
    std::string pending;
    // Bytes beyond the first answer are lost with this local buffer.
    return readAnswer(fd, pending, false, timeout);
}

RawAnswer readAnswer(int fd, std::string& pending, bool headOnly,
                     std::chrono::milliseconds timeout) {
    const auto end = Steady::now() + timeout;
    RawAnswer answer;
    std::size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
        if (!receiveSome(fd, pending, end) || Steady::now() >= end) {
            answer.head = std::move(pending);
            // A moved-from string has an unspecified value, so it is emptied before the caller
            // uses it again.
            pending.clear();
            return answer;
        }
    }
    answer.head = pending.substr(0, headEnd);
    pending.erase(0, headEnd + 4);
    const std::string length = answer.header("Content-Length");
    // No Content-Length means an empty body that counts as complete. With a length of 2 and
    // "okHTTP" in pending, the body is "ok" and "HTTP" stays for the next call.
    const std::size_t want = headOnly || length.empty() ? 0 : std::stoul(length);
    while (pending.size() < want && Steady::now() < end)
        if (!receiveSome(fd, pending, end)) break;
    answer.complete = pending.size() >= want;
    answer.body = pending.substr(0, want);
    pending.erase(0, want);
    return answer;
}

bool closedWithin(int fd, std::chrono::milliseconds timeout) {
    const auto end = Steady::now() + timeout;
    std::string dropped;
    while (Steady::now() < end) {
        if (!receiveSome(fd, dropped, end)) return true;
        dropped.clear();
    }
    return false;
}

RawAnswer exchange(int port, std::string_view bytes, std::chrono::milliseconds timeout) {
    return exchangeOn(connectLoopback(port), bytes, timeout);
}

RawAnswer exchangeOn(int fd, std::string_view bytes, std::chrono::milliseconds timeout) {
    if (fd < 0) return {};
    sendAll(fd, bytes);
    RawAnswer answer = readAnswer(fd, timeout);
    close(fd);
    return answer;
}

}  // namespace velmora::lmsim::test
