/*
 * Translates between libmicrohttpd or the socket calls and this project's own Request, Response
 * and Endpoint values. On the way in, readHead collects a parsed head and refusedStatus judges it,
 * with its size from headBytes, against the limits. On the way out, refusal builds the answer for
 * a bad status and queueResponse hands an answer to the library. bindListening gives the listening
 * socket together with the address it really got. No state is kept between calls.
 */
#include "Library.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace velmora::httpserver {

namespace {

constexpr char kPlainText[] = "text/plain; charset=utf-8";

// ASCII letters only, whatever the locale, so other bytes must match exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           detail::equalNoCase(text.substr(0, prefix.size()), prefix);
}

// The path of an absolute target ("http://host:port/path"), or the target itself.
std::string originPath(std::string_view url) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (startsWithNoCase(url, scheme)) {
            url.remove_prefix(scheme.size());
            const std::size_t slash = url.find('/');
            return slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
        }
    }
    return std::string(url);
}

std::string plainError(int status) {
    switch (status) {
        case 400:
            return "bad request\n";
        case 401:
            return "unauthorised\n";
        case 411:
            return "a body needs a Content-Length\n";
        case 413:
            return "request body too large\n";
        case 414:
            return "request line too long\n";
        case 431:
            return "request headers too large or too many\n";
        case 503:
            return "too many connections wait for a late answer; this one made room for a new "
                   "one\n";
        default:
            return "internal error\n";
    }
}

// Names and values with their sizes, so that a NUL inside a value stays visible.
MHD_Result collect(void* into, MHD_ValueKind, const char* key, std::size_t keySize,
                   const char* value, std::size_t valueSize) {
    // A null key or value becomes an empty string: building a std::string from a null pointer is
    // undefined, and the size is ignored in that case.
    static_cast<Headers*>(into)->emplace_back(
        std::string(key ? key : "", key ? keySize : 0),
        std::string(value ? value : "", value ? valueSize : 0));
    // MHD_YES asks for the next pair; MHD_NO would end the iteration early.
    return MHD_YES;
}

bool hasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20, so
        // UTF-8 text would be refused without this cast. A tab is legal inside a header value and
        // passes.
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7F;
    });
}

}  // namespace

std::string Endpoint::hostPort() const {
    const std::string portText = std::to_string(port);
    // Only a numeric IPv6 host contains a colon; the brackets keep its colons apart from the one
    // before the port.
    return host.find(':') != std::string::npos ? '[' + host + "]:" + portText
                                               : host + ':' + portText;
}

const std::string* Request::header(std::string_view name) const {
    for (const auto& [n, value] : headers)
        if (detail::equalNoCase(n, name)) return &value;
    return nullptr;
}

std::vector<std::string> Request::queryValues(std::string_view name) const {
    // Names are compared exactly here, unlike header names: "A" and "a" are two parameters.
    std::vector<std::string> values;
    for (const auto& [n, value] : query)
        if (n == name) values.push_back(value);
    return values;
}

// The first check that fails decides the status, so a head that is both ambiguous and announces
// too large a body gets 400, not 413. The limits themselves are still allowed: with the defaults
// 100 header lines pass and 101 give 431.
int refusedStatus(const Request& request, std::size_t headerBytes, const Limits& limits) {
    if (request.headers.size() > limits.maxHeaderLines) return 431;
    if (headerBytes > limits.maxHeaderBytes) return 431;
    // The 2 stands for the spaces between the three parts: "GET /metrics HTTP/1.1" counts 3 + 8 +
    // 8 + 2 = 21 bytes.
    if (request.method.size() + request.target.size() + request.version.size() + 2 >
        limits.maxRequestLineBytes)
        return 414;
    // Only a body of declared length is read: a chunked one would be bounded by the cap
    // alone, and no client of these servers sends one.
    if (request.header(MHD_HTTP_HEADER_TRANSFER_ENCODING)) return 411;
    // The library reads the first of several lengths or hosts and lets control characters
    // through; each leaves the request open to two readings.
    const std::string* length = request.header(MHD_HTTP_HEADER_CONTENT_LENGTH);
    int hosts = 0;
    for (const auto& [name, value] : request.headers) {
        if (hasControlCharacter(value)) return 400;
        // `length` cannot be null when it is read here: header() found it with the same comparison
        // in the same list. Values are compared as text, so "5" twice passes while "5" and "05"
        // give 400.
        if (detail::equalNoCase(name, MHD_HTTP_HEADER_CONTENT_LENGTH) && value != *length)
            return 400;
        // A second Host is refused even when it repeats the first.
        if (detail::equalNoCase(name, MHD_HTTP_HEADER_HOST) && ++hosts > 1) return 400;
    }
    // The library has checked the number; one past 64 bits does not get here.
    if (length && std::strtoull(length->c_str(), nullptr, 10) > limits.maxBodyBytes) return 413;
    return 0;
}

// The braces fill Response in the order of its fields; the last one closes the connection, so no
// further request is read from it after a refusal.
Response refusal(int status) { return Response{status, kPlainText, plainError(status), {}, true}; }

bool isAddressInUse(const std::system_error& failure) {
    return platform::isAddressInUse(failure.code());
}

namespace detail {

bool equalNoCase(std::string_view a, std::string_view b) {
    // The sizes must be compared first, since this form of std::equal reads as many characters
    // from `b` as `a` has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

// An address of any other family gives an empty host, port 0 and no loopback.
Endpoint endpointOf(const sockaddr_storage& address) {
    Endpoint endpoint;
    char text[INET6_ADDRSTRLEN] = "";
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        endpoint.port = ntohs(v4.sin_port);
        endpoint.loopback = (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
        endpoint.port = ntohs(v6.sin6_port);
        const unsigned char* b = v6.sin6_addr.s6_addr;
        // `to` is exclusive: zeros(0, 15) looks at bytes 0 to 14.
        const auto zeros = [b](int from, int to) {
            return std::all_of(b + from, b + to, [](unsigned char x) { return x == 0; });
        };
        const bool mapped = zeros(0, 10) && b[10] == 0xFF && b[11] == 0xFF;  // ::ffff:a.b.c.d
        endpoint.loopback = (zeros(0, 15) && b[15] == 1) || (mapped && b[12] == 127);
    }
    endpoint.host = text;
    return endpoint;
}

// When a call fails, its endpoint keeps the value the caller gave it.
void endpointsOf(platform::Socket socket, Endpoint& local, Endpoint& peer) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        local = endpointOf(address);
    address = {};
    // The call before overwrote the length with the size of the address it returned, so it must be
    // the full size again.
    length = sizeof address;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        peer = endpointOf(address);
}

// Fills in only what the head holds; body, peer, local and tlsSession keep their defaults for the
// caller to set.
Request readHead(MHD_Connection* connection, const char* url, const char* method,
                 const char* version, const std::string& rawTarget) {
    Request r;
    r.method = method;
    // `url` comes from the library without the query, so the fallback target lacks it too.
    r.target = rawTarget.empty() ? std::string(url) : rawTarget;
    r.path = originPath(url);
    r.version = version;
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, collect, &r.headers);
    MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, collect, &r.query);
    // Searches r.headers, so it must come after they are collected.
    r.hasContentLength = r.header(MHD_HTTP_HEADER_CONTENT_LENGTH) != nullptr;
    return r;
}

std::size_t headBytes(MHD_Connection* connection) {
    const MHD_ConnectionInfo* size =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    return size ? size->header_size : 0;
}

MHD_Result queueResponse(MHD_Connection* connection, const Response& response) {
    // The library copies the body, because it may still be sending after `response` has been
    // destroyed.
    MHD_Response* r = MHD_create_response_from_buffer(
        response.body.size(), const_cast<char*>(response.body.data()), MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    if (!response.contentType.empty())
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, response.contentType.c_str());
    for (const auto& [name, value] : response.headers)
        MHD_add_response_header(r, name.c_str(), value.c_str());
    if (response.close) MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(response.status), r);
    // Gives up only the reference held here; a queued response keeps the library's own until it
    // has been sent.
    MHD_destroy_response(r);
    return queued;
}

// Tries the resolved addresses in the system's order and keeps the first that listens. The caller
// owns the returned socket.
platform::Socket bindListening(const std::string& host, int port, Endpoint& bound) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        throw std::runtime_error("cannot resolve '" + host + "': " + platform::resolveFailure(rc));
    // Frees the list on every way out, the throw at the end included. It comes after the check
    // because a failed lookup leaves no list to free.
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> held(found, &freeaddrinfo);
    // Each failed attempt may overwrite this, so the exception carries the last failure; the
    // initial value stands if nothing was tried.
    std::error_code cause = std::make_error_code(std::errc::address_not_available);
    for (const addrinfo* a = found; a; a = a->ai_next) {
        const platform::Socket s = platform::listenAt(*a, cause);
        if (s == platform::kNoSocket) continue;
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        // Asks the socket rather than repeating `port`: with port 0 the system has only now chosen
        // one.
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
        bound = endpointOf(address);
        return s;
    }
    throw std::system_error(cause, "cannot bind " + host);
}

}  // namespace detail

}  // namespace velmora::httpserver
