#pragma once

#include <chrono>
#include <string>
#include <string_view>

// Plain loopback sockets for the simulator's tests: what a broken or hostile peer sends,
// byte by byte, without any HTTP library in between.
namespace velmora::lmsim::test {

struct RawAnswer {
    std::string head;  // status line and headers, without the blank line
    std::string body;
    bool complete = false;  // the head and a body of its Content-Length arrived

    std::string statusLine() const { return head.substr(0, head.find("\r\n")); }
    // The first header of that name (any letter case), without blanks around its value.
    std::string header(std::string_view name) const;
    bool hasHeader(std::string_view name) const;
};

// A blocking connection to 127.0.0.1:port, or [::1]:port; -1 when it fails.
int connectLoopback(int port, bool v6 = false);
// The same to an IPv4 address, from the source address `from` when one is given (another
// loopback address is another peer).
int connectV4(const std::string& address, int port, const std::string& from = {});
// Sends as much as the peer takes; stops at the first failure (a closed connection).
void sendAll(int fd, std::string_view bytes);
// Reads one answer; gives up after the time-out or when the connection ends.
RawAnswer readAnswer(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(5));
// The same for answers that follow each other on one connection: what arrives beyond this
// answer stays in `pending` for the next call. The answer to HEAD has no body (`headOnly`).
RawAnswer readAnswer(int fd, std::string& pending, bool headOnly = false,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));
// True when the peer closes (or resets) the connection within the time-out; bytes that
// arrive meanwhile are dropped.
bool closedWithin(int fd, std::chrono::milliseconds timeout);
// A fresh connection: sends the bytes, reads one answer, closes.
RawAnswer exchange(int port, std::string_view bytes,
                   std::chrono::milliseconds timeout = std::chrono::seconds(5));
// The same over a connection already made, closed afterwards (-1 gives nothing).
RawAnswer exchangeOn(int fd, std::string_view bytes,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace velmora::lmsim::test
