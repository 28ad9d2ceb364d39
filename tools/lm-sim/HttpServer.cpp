/*
 * Serves HTTP/1.0 and 1.1 from one poll loop on the thread that calls run(). Received bytes gather
 * in Connection::in; step() finds the head's end, parseHead checks it, and the handlers then give
 * a delay and an answer, which transmit() writes out. A connection moves from Reading, through
 * Waiting when there is a delay, to Writing, and from there back to Reading or on to Lingering.
 * listen() has to come before run(), and stop() ends the loop through a pipe. The handlers run
 * inside the loop, so a slow one holds up the other connections too.
 */
#include "HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <list>
#include <stdexcept>
#include <system_error>

namespace velmora::lmsim {

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Accepting stops this long when the process runs out of descriptors, instead of spinning
// on a listening socket that stays readable.
constexpr milliseconds kAcceptPause{100};
// New connections taken per turn of the loop, so that the open ones are served meanwhile.
constexpr int kAcceptsPerTurn = 16;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalNoCase(text.substr(0, prefix.size()), prefix);
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool isTokenChar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar);
}

// A comma-separated header value holds the token (any letter case).
bool listHas(std::string_view list, std::string_view token) {
    // Each turn compares the whole part before the next comma: "keep-alive, Close" holds "close",
    // while "closed" does not. Without a comma substr takes the rest, and the loop ends.
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (equalNoCase(trimBlanks(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// A listener that serves both families reports an IPv4 peer in the mapped IPv6 form, so that is
// tested as well; byte 12 of such an address is the first number of the IPv4 one. Other families
// count as not local.
bool isLoopback(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    }
    return false;
}

std::pair<std::string, int> addressText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = "";
    int port = 0;
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        port = ntohs(v6.sin6_port);
    }
    return {text, port};
}

struct Head {
    int error = 0;  // an HTTP status when the head is refused
    std::size_t bodyLength = 0;
    bool close = false;
    bool expectContinue = false;
};

// The request line and headers, up to and without the blank line that ends them.
Head parseHead(std::string_view head, const ServerLimits& limits, HttpRequest& request) {
    Head result;
    auto fail = [&](int status) {
        result.error = status;
        return result;
    };
    std::vector<std::string_view> lines;
    while (!head.empty()) {
        const std::size_t end = head.find('\n');
        std::string_view line = head.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        head.remove_prefix(end + 1);
    }
    if (lines.empty()) return fail(400);
    if (lines.size() - 1 > limits.maxHeaderLines) return fail(431);

    const std::string_view requestLine = lines.front();
    if (requestLine.size() > limits.maxRequestLineBytes) return fail(414);
    // Exactly three parts, one blank between each.
    const std::size_t space1 = requestLine.find(' ');
    const std::size_t space2 =
        space1 == std::string_view::npos ? space1 : requestLine.find(' ', space1 + 1);
    if (space2 == std::string_view::npos ||
        requestLine.find(' ', space2 + 1) != std::string_view::npos)
        return fail(400);
    const std::string_view method = requestLine.substr(0, space1);
    const std::string_view target = requestLine.substr(space1 + 1, space2 - space1 - 1);
    const std::string_view version = requestLine.substr(space2 + 1);
    if (!isToken(method) || target.empty()) return fail(400);
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return fail(400);
    // Stored before the remaining checks, so that a refusal further down still shows them to the
    // answered handler, and a refused HEAD gets no body.
    request.method = std::string(method);
    request.target = std::string(target);

    if (version != "HTTP/1.1" && version != "HTTP/1.0") {
        // "HTTP/2.0" has the right shape and gets 505; "HTTP/11" and "http/1.1" have not and get
        // 400.
        const bool wellFormed = version.size() == 8 && version.substr(0, 5) == "HTTP/" &&
                                version[5] >= '0' && version[5] <= '9' && version[6] == '.' &&
                                version[7] >= '0' && version[7] <= '9';
        return fail(wellFormed ? 505 : 400);
    }
    request.version = std::string(version);

    // Origin form, or the absolute form that a request through a proxy carries.
    std::string_view path = target;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (startsWithNoCase(path, scheme)) {
            path.remove_prefix(scheme.size());
            // What follows the scheme, say host/sim/state?x=1, leaves /sim/state as the path once
            // the query is cut off below, and a host alone leaves "/". The full text stays in
            // target.
            const std::size_t slash = path.find('/');
            path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
        }
    }
    // path is never empty here: the target was checked above, and an absolute one has become "/"
    // or a text that starts at its slash. A target such as "*" is refused.
    if (path.front() != '/') return fail(400);
    request.path = std::string(path.substr(0, path.find('?')));

    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::size_t colon = line.find(':');
        // A folded line (leading blank), no colon, or blanks before it.
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return fail(400);
        const std::string_view value = trimBlanks(line.substr(colon + 1));
        for (char c : value) {
            const auto u = static_cast<unsigned char>(c);
            if ((u < 0x20 && c != '\t') || u == 0x7F) return fail(400);
        }
        request.headers.emplace_back(line.substr(0, colon), value);
    }

    // Only a body of declared length is read: a chunked one, or one that runs until the
    // connection closes, would have no bound.
    if (request.header("Transfer-Encoding")) return fail(411);
    bool haveLength = false;
    for (const auto& [name, value] : request.headers) {
        if (!equalNoCase(name, "Content-Length")) continue;
        if (value.empty() ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return fail(400);
        // Leading zeros must not count as digits: "00042" becomes "42", and "000" becomes "0". Up
        // to 18 digits fit 64 bits; a longer number stays SIZE_MAX and meets the body limit below,
        // so no overflow can make it look small.
        const std::size_t digits = value.find_first_not_of('0');
        const std::string_view significant = digits == std::string::npos
                                                 ? std::string_view("0")
                                                 : std::string_view(value).substr(digits);
        std::size_t length = SIZE_MAX;
        if (significant.size() <= 18) length = std::stoull(std::string(significant));
        // Two different lengths would leave it open where the body ends and the next request
        // begins. The same length twice, even as "5" and "05", is accepted.
        if (haveLength && length != result.bodyLength) return fail(400);
        haveLength = true;
        result.bodyLength = length;
    }
    request.hasContentLength = haveLength;
    if (result.bodyLength > limits.maxBodyBytes) return fail(413);

    const std::string* connection = request.header("Connection");
    // An HTTP/1.0 connection closes after one answer, even when its header asks for keep-alive.
    result.close = request.version == "HTTP/1.0" || (connection && listHas(*connection, "close"));
    const std::string* expect = request.header("Expect");
    result.expectContinue = expect && equalNoCase(*expect, "100-continue");
    return result;
}

std::string plainError(int status) {
    switch (status) {
        case 400:
            return "bad request\n";
        case 408:
            return "the request did not arrive in time\n";
        case 411:
            return "a body needs a Content-Length\n";
        case 413:
            return "request body too large\n";
        case 414:
            return "request line too long\n";
        case 431:
            return "request headers too large or too many\n";
        case 505:
            return "only HTTP/1.0 and HTTP/1.1\n";
        default:
            return "internal error\n";
    }
}

}  // namespace

// The pointer leads into headers, so it lasts until they change; nullptr means there is no such
// header. Of repeated headers the first one is found.
const std::string* HttpRequest::header(std::string_view name) const {
    for (const auto& [n, value] : headers)
        if (equalNoCase(n, name)) return &value;
    return nullptr;
}

const char* reasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 411:
            return "Length Required";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "Unknown";
    }
}

// The day and month names are spelt out here because strftime would take them from the locale,
// while HTTP wants the English ones.
std::string httpDate(std::chrono::system_clock::time_point when) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                  utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                  utc.tm_sec);
    return text;
}

// One client's socket and its current request. phaseStart orders the connections for eviction, and
// deadline tells the loop when to call expire(). An fd of -1 marks a closed connection that is
// still in the list, so code that has called receive(), transmit() or answer() must test fd or
// phase before it goes on.
struct HttpServer::Connection {
    enum class Phase { Reading, Waiting, Writing, Lingering };

    int fd = -1;
    std::string peerHost;
    int peerPort = 0;
    bool peerIsLoopback = false;
    Phase phase = Phase::Reading;
    Steady::time_point phaseStart, deadline;

    // The current request's bytes and whatever the peer sent after them.
    std::string in;
    std::size_t scanned = 0;    // bytes of the head searched for its end
    std::size_t lineStart = 0;  // where the line being searched begins
    std::size_t lines = 0;      // complete lines of the head so far
    std::size_t headEnd = 0;    // 0 until the blank line has arrived
    std::size_t bodyLength = 0;
    HttpRequest request;
    bool closeAfter = false;

    std::string out;
    std::size_t sent = 0;

    // in is left alone, as it may already hold the start of the next request; the positions can go
    // back to 0 because transmit() has erased the finished request from its front. The peer's
    // address is copied again because the request object is new.
    void startRequest(Steady::time_point now, milliseconds deadlineAfter) {
        phase = Phase::Reading;
        phaseStart = now;
        deadline = now + deadlineAfter;
        scanned = lineStart = lines = headEnd = bodyLength = 0;
        request = HttpRequest{};
        request.peerHost = peerHost;
        request.peerPort = peerPort;
        request.peerIsLoopback = peerIsLoopback;
        closeAfter = false;
        out.clear();
        out.shrink_to_fit();
        sent = 0;
    }
};

// The state of one run() call. connections is a list so that its elements keep their place in
// memory: owners in run() points at them during a turn. For the same reason close() only marks an
// element, and the removal comes later.
struct HttpServer::Loop {
    HttpServer& server;
    const ServerLimits& limits;
    std::list<Connection> connections;
    Steady::time_point acceptPausedUntil{};

    void run() {
        std::vector<pollfd> fds;
        std::vector<Connection*> owners;
        while (!server.stopping_) {
            const Steady::time_point now = Steady::now();
            fds.clear();
            owners.clear();
            fds.push_back({server.wakePipe_[0], POLLIN, 0});
            const bool accepting = now >= acceptPausedUntil;
            // Stays in the array with no events while accepting is paused, so that the
            // connections' entries start at fds[2] in either case.
            fds.push_back({server.listenFd_, static_cast<short>(accepting ? POLLIN : 0), 0});
            Steady::time_point next = accepting ? Steady::time_point::max() : acceptPausedUntil;
            for (Connection& c : connections) {
                // A waiting connection keeps 0: what its peer sends meanwhile is left unread, yet
                // poll() still reports an error or a hang-up.
                short events = 0;
                if (c.phase == Connection::Phase::Reading ||
                    c.phase == Connection::Phase::Lingering)
                    events = POLLIN;
                else if (c.phase == Connection::Phase::Writing)
                    events = POLLOUT;
                fds.push_back({c.fd, events, 0});
                owners.push_back(&c);
                next = std::min(next, c.deadline);
            }
            int timeout = -1;
            if (next != Steady::time_point::max()) {
                // Rounded up: with 0.4 ms left a timeout of 0 would return at once, and the loop
                // would spin until the deadline. A deadline already past gives 0, and the cap of
                // 60 s merely adds an idle turn.
                const auto wait = std::chrono::ceil<milliseconds>(next - now).count();
                timeout = static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
            }
            if (poll(fds.data(), fds.size(), timeout) < 0) {
                if (errno == EINTR) continue;
                throw std::system_error(errno, std::generic_category(), "poll");
            }
            if (fds[0].revents) {
                char drain[64];
                // Emptied to the last byte, since one left over would make each later poll()
                // return at once. The pipe is non-blocking, so the read that finds nothing ends
                // the loop.
                while (::read(server.wakePipe_[0], drain, sizeof drain) > 0) {
                }
                if (server.stopping_) break;
            }
            for (std::size_t i = 0; i < owners.size(); ++i) {
                Connection& c = *owners[i];
                const short revents = fds[i + 2].revents;
                if (revents == 0 || c.fd < 0) continue;
                if (c.phase == Connection::Phase::Writing) {
                    // Once the answer has gone out whole, in may already hold the next request,
                    // and poll() would not report those bytes again. With part of the answer still
                    // unsent the phase stays Writing and process() does nothing.
                    transmit(c);
                    process(c);  // requests sent right behind the last one
                } else if (c.phase == Connection::Phase::Waiting) {
                    close(c);  // an error or hang-up on a connection we do not read
                } else {
                    receive(c);
                }
            }
            // Must come after the loop over owners: accept() can remove connections from the list,
            // and owners would then point at freed elements.
            if (fds[1].revents) accept();
            const Steady::time_point later = Steady::now();
            for (Connection& c : connections)
                if (c.fd >= 0 && later >= c.deadline) expire(c);
            connections.remove_if([](const Connection& c) { return c.fd < 0; });
        }
        // Stopping does not wait for answers under way; their connections are cut here.
        for (Connection& c : connections) close(c);
        connections.clear();
    }

    void accept() {
        for (int i = 0; i < kAcceptsPerTurn; ++i) {
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            // On Linux the new socket does not take over the listener's non-blocking mode, so it
            // is asked for here; a blocking socket would let one peer stop the whole loop.
            const int fd = accept4(server.listenFd_, reinterpret_cast<sockaddr*>(&address), &length,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                    acceptPausedUntil = Steady::now() + kAcceptPause;
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            // Closed entries have to go first, or they would count towards maxConnections and cost
            // a live connection its place. If the list is still full and each connection in it
            // waits for a delayed answer, the new one is closed without a word.
            connections.remove_if([](const Connection& c) { return c.fd < 0; });
            if (connections.size() >= limits.maxConnections && !evictOne()) {
                ::close(fd);
                continue;
            }
            int yes = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            Connection& c = connections.emplace_back();
            c.fd = fd;
            std::tie(c.peerHost, c.peerPort) = addressText(address);
            c.peerIsLoopback = isLoopback(address);
            c.startRequest(Steady::now(), limits.requestDeadline);
            // A request that is already there is taken now, before more connections come
            // in: it is then past the reading that eviction cuts short.
            receive(c);
        }
    }

    // Closes the connection that has waited longest for its request (or for its answer to
    // be read, or to linger); one still waiting for a busy answer is never chosen.
    bool evictOne() {
        Connection* victim = nullptr;
        for (Connection& c : connections) {
            if (c.phase == Connection::Phase::Waiting) continue;
            auto rank = [](const Connection& x) {
                // false sorts before true, so a lingering connection goes first, its answer having
                // been handed over already; otherwise the earliest phaseStart decides. One
                // lingering since second 12 is chosen before one reading since second 3.
                return std::make_pair(x.phase != Connection::Phase::Lingering, x.phaseStart);
            };
            if (!victim || rank(c) < rank(*victim)) victim = &c;
        }
        if (!victim) return false;
        close(*victim);
        connections.remove_if([](const Connection& c) { return c.fd < 0; });
        return true;
    }

    void receive(Connection& c) {
        char buffer[16 * 1024];
        if (c.phase == Connection::Phase::Lingering) {
            const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) close(c);
            return;
        }
        // Never more than the head's cap, or than the declared body: what one peer makes
        // the server hold stays bounded.
        const std::size_t want = c.headEnd == 0 ? limits.maxHeaderBytes + 1 -
                                                      std::min(c.in.size(), limits.maxHeaderBytes)
                                                : c.headEnd + c.bodyLength - c.in.size();
        // want is never 0, which matters because recv() would then return 0 and look like a peer
        // that has closed. For a head it reaches one byte over the cap, by which step() notices
        // the excess; a body already whole would have taken the connection out of Reading.
        const ssize_t n = recv(c.fd, buffer, std::min(want, sizeof buffer), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            close(c);
            return;
        }
        if (n < 0) return;
        c.in.append(buffer, static_cast<std::size_t>(n));
        process(c);
    }

    // Answers every request that the bytes received hold, one after the other: a loop, not
    // a recursion, however many requests a peer sends in one go.
    void process(Connection& c) {
        while (c.fd >= 0 && c.phase == Connection::Phase::Reading && step(c)) {
        }
    }

    // Moves the current request on; false when it needs more bytes.
    bool step(Connection& c) {
        // The head is parsed once: while the body comes in, headEnd is set and later calls go
        // straight to the length check.
        if (c.headEnd == 0) {
            if (c.scanned == 0) {
                // Blank lines before a request line are allowed and ignored.
                const std::size_t start = c.in.find_first_not_of("\r\n");
                c.in.erase(0, start == std::string::npos ? c.in.size() : start);
            }
            // Goes on where the last call stopped, so a head that arrives in small pieces is not
            // searched from its start each time.
            while (c.scanned < c.in.size()) {
                const std::size_t newline = c.in.find('\n', c.scanned);
                if (newline == std::string::npos) {
                    c.scanned = c.in.size();
                    break;
                }
                c.scanned = newline + 1;
                // The length leaves out the line ending: for "GET / HTTP/1.1" with CR LF and
                // lineStart 0, newline is 15 and lineLength falls from 15 to 14. A length of 0 is
                // the blank line that ends the head; lineStart then stays at its beginning, which
                // is where the text for parseHead stops.
                std::size_t lineLength = newline - c.lineStart;
                if (lineLength > 0 && c.in[newline - 1] == '\r') --lineLength;
                if (c.lines == 0 && lineLength > limits.maxRequestLineBytes) return fail(c, 414);
                if (lineLength == 0) {
                    c.headEnd = newline + 1;
                    break;
                }
                c.lineStart = newline + 1;
                // The request line is counted too, hence the one more: with a limit of 100 headers
                // the 102nd line is refused.
                if (++c.lines > limits.maxHeaderLines + 1) return fail(c, 431);
            }
            if (c.headEnd == 0) {
                if (c.lines == 0 && c.in.size() - c.lineStart > limits.maxRequestLineBytes)
                    return fail(c, 414);
                if (c.in.size() > limits.maxHeaderBytes) return fail(c, 431);
                return false;
            }
            if (c.headEnd > limits.maxHeaderBytes) return fail(c, 431);
            // The lines before the blank one.
            const Head head =
                parseHead(std::string_view(c.in).substr(0, c.lineStart), limits, c.request);
            if (head.error) return fail(c, head.error);
            c.bodyLength = head.bodyLength;
            c.closeAfter = head.close;
            if (head.expectContinue && c.in.size() < c.headEnd + c.bodyLength) {
                // Best effort: a client that gets no interim answer sends its body anyway.
                static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
                (void)send(c.fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL);
            }
        }
        if (c.in.size() < c.headEnd + c.bodyLength) return false;
        c.request.body = c.in.substr(c.headEnd, c.bodyLength);
        const milliseconds delay =
            server.handlers_.delay ? server.handlers_.delay(c.request) : milliseconds(0);
        // The delay is asked for once per request: when it has passed, expire() calls respond()
        // directly and does not come through here. Requests sent behind this one wait as well,
        // since the phase is no longer Reading.
        if (delay > milliseconds(0)) {
            c.phase = Connection::Phase::Waiting;
            c.phaseStart = Steady::now();
            c.deadline = c.phaseStart + delay;
            return true;
        }
        respond(c);
        return true;
    }

    void respond(Connection& c) {
        HttpResponse response;
        // An exception from the handler becomes a 500 for this request; if it left run(), it would
        // end the service for the other connections too.
        try {
            response = server.handlers_.respond(c.request);
        } catch (...) {
            response =
                HttpResponse{500, {}, "text/plain; charset=utf-8", plainError(500), {}, false};
        }
        c.closeAfter = c.closeAfter || response.close;
        answer(c, response);
    }

    // An error answer, after which the connection closes; true, for step().
    bool fail(Connection& c, int status) {
        // After a refused request it is not known where the next one begins, so the connection
        // cannot be used again. The request may still be empty at this point, as with a 414 found
        // before parsing.
        c.closeAfter = true;
        answer(c, HttpResponse{
                      status, {}, "text/plain; charset=utf-8", plainError(status), {}, false});
        return true;
    }

    void answer(Connection& c, const HttpResponse& response) {
        const std::string reason =
            response.reason.empty() ? reasonPhrase(response.status) : response.reason;
        std::string& out = c.out;
        out = "HTTP/1.1 " + std::to_string(response.status) + ' ' + reason + "\r\n";
        out += "Date: " + httpDate(std::chrono::system_clock::now()) + "\r\n";
        if (!response.contentType.empty()) out += "Content-Type: " + response.contentType + "\r\n";
        // A HEAD answer states the length its body would have had, while the body itself is left
        // out below.
        out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
        for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
        if (c.closeAfter) out += "Connection: close\r\n";
        out += "\r\n";
        if (c.request.method != "HEAD") out += response.body;
        c.sent = 0;
        // Called when the answer is composed, before a byte of it is sent, so it also reports
        // answers that the peer never gets.
        if (server.handlers_.answered) server.handlers_.answered(c.request, response);
        c.phase = Connection::Phase::Writing;
        c.phaseStart = Steady::now();
        c.deadline = c.phaseStart + limits.writeDeadline;
        transmit(c);
    }

    void transmit(Connection& c) {
        while (c.sent < c.out.size()) {
            const ssize_t n =
                send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
            // The socket has no room or a signal came in: the phase stays Writing, poll() waits
            // for room, and sent tells where to go on. Partial progress does not move the
            // deadline.
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            if (n <= 0) return close(c);
            c.sent += static_cast<std::size_t>(n);
        }
        const Steady::time_point now = Steady::now();
        if (c.closeAfter) {
            // Closing with unread bytes would make TCP send a reset, which can destroy the answer
            // before the peer has read it. So just the sending side ends here, and receive()
            // discards input until the peer closes or lingerTime is over.
            shutdown(c.fd, SHUT_WR);
            c.phase = Connection::Phase::Lingering;
            c.phaseStart = now;
            c.deadline = now + limits.lingerTime;
            c.in.clear();
            c.in.shrink_to_fit();
            c.out.clear();
            c.out.shrink_to_fit();
            return;
        }
        // What is left belongs to the next request: with a headEnd of 60, a bodyLength of 20 and
        // 130 bytes received, 50 stay.
        c.in.erase(0, c.headEnd + c.bodyLength);
        c.startRequest(now, limits.requestDeadline);
    }

    void expire(Connection& c) {
        switch (c.phase) {
            case Connection::Phase::Reading:
                // Nothing of a request yet: an idle connection, closed without a word.
                if (c.in.empty()) return close(c);
                fail(c, 408);
                return;
            case Connection::Phase::Waiting:
                // The handler runs after the delay, so the answer reflects the state at this
                // moment and not the one when the request arrived.
                respond(c);
                return process(c);
            case Connection::Phase::Writing:
            case Connection::Phase::Lingering:
                return close(c);
        }
    }

    void close(Connection& c) {
        if (c.fd < 0) return;
        ::close(c.fd);
        // Makes a second call do nothing; the old number may by then belong to a new connection.
        // The list entry stays, since callers still hold a reference to it.
        c.fd = -1;
        // The memory goes back with the connection, not when the list is next tidied.
        std::string().swap(c.in);
        std::string().swap(c.out);
        c.request = HttpRequest{};
    }
};

HttpServer::HttpServer(ServerHandlers handlers, ServerLimits limits)
    : handlers_(std::move(handlers)), limits_(limits) {
    // The pipe exists from construction on, so a stop() that comes before run() is not lost. Both
    // ends are non-blocking, which keeps stop() from hanging on a full pipe.
    if (pipe2(wakePipe_, O_NONBLOCK | O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
}

HttpServer::~HttpServer() {
    if (listenFd_ >= 0) ::close(listenFd_);
    ::close(wakePipe_[0]);
    ::close(wakePipe_[1]);
}

// Tries the addresses that the name resolves to in turn and keeps the first one it can listen on.
// The result is the bound port, which differs from the argument when that is 0. A name that cannot
// be resolved gives a std::runtime_error, a failed bind a std::system_error with the cause of the
// last attempt; as the second derives from the first, a caller that tells them apart must catch it
// first.
int HttpServer::listen(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        throw std::runtime_error("cannot resolve '" + host + "': " + gai_strerror(rc));
    int cause = EADDRNOTAVAIL;
    for (addrinfo* a = found; a; a = a->ai_next) {
        const int fd =
            socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            cause = errno;
            continue;
        }
        int yes = 1;
        // Lets a restarted server bind while connections of the previous one are still in
        // TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            // Saved before ::close, which may change errno.
            cause = errno;
            ::close(fd);
            continue;
        }
        freeaddrinfo(found);
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
        // The earlier socket goes only now, so a failed call leaves it listening.
        if (listenFd_ >= 0) ::close(listenFd_);
        listenFd_ = fd;
        return addressText(bound).second;
    }
    freeaddrinfo(found);
    throw std::system_error(cause, std::generic_category(), "cannot bind " + host);
}

void HttpServer::run() {
    if (listenFd_ < 0) throw std::logic_error("HttpServer::run before listen");
    Loop loop{*this, limits_, {}};
    loop.run();
}

void HttpServer::stop() {
    // Set before the byte is written: the loop wakes, drains the pipe and then looks at stopping_.
    // The other way round it could drain the byte, miss the flag and sleep on. Nothing here clears
    // the flag, so a later run() ends at once.
    stopping_ = true;
    const char byte = 's';
    // A full pipe already holds a wake-up; the loop sees stopping_ then.
    if (::write(wakePipe_[1], &byte, 1) < 0) return;
}

}  // namespace velmora::lmsim
