#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

// The project's HTTP servers on GNU libmicrohttpd, behind an interface that shows neither the
// library's types nor Qt. The requests, answers and the way to answer late are shared; the
// exporter's server (Server, below) leaves connections to the library, on its own thread; the
// simulator's fleet has a loop of its own in tools/lm-sim/.
namespace velmora::httpserver {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One end of a connection.
struct Endpoint {
    std::string host;  // numeric: "127.0.0.1", "::1"
    int port = 0;
    bool loopback = false;

    // "127.0.0.1:5995", "[::1]:5995": the form of a Host header.
    std::string hostPort() const;
};

struct Request {
    std::string method;
    std::string target;  // the request target as sent
    // Percent-decoded, without the query; an absolute target ("http://host/path") gives its path.
    std::string path;
    std::string version;  // "HTTP/1.1"
    // Decoded name/value pairs in the order sent; a repeated name once per value, a name
    // without '=' with an empty value.
    Headers query;
    Headers headers;  // in the order sent
    // Without it the body is empty; whether a method needs one is the handler's to say.
    bool hasContentLength = false;
    std::string body;
    Endpoint peer;
    Endpoint local;  // the address the connection arrived at
    // Over TLS: the connection's gnutls_session_t, for a check of the client's certificate;
    // null over plain HTTP.
    void* tlsSession = nullptr;

    // The first header of that name (any letter case); nullptr when there is none.
    const std::string* header(std::string_view name) const;
    // Every value of a query parameter, in order.
    std::vector<std::string> queryValues(std::string_view name) const;
};

struct Response {
    int status = 200;  // sent with the standard reason phrase of the status
    std::string contentType;
    std::string body;
    Headers headers;     // beyond Date, Content-Type, Content-Length and Connection
    bool close = false;  // close the connection after this answer
};

struct Limits {
    // Connections at once. The exporter's server refuses more (the library closes a new one
    // at once); the simulator's loop makes room as tools/lm-sim/LoopServer.h says.
    std::size_t maxConnections = 64;
    // Connections at once from one address (the exporter's server; 0: no bound of its own).
    std::size_t maxConnectionsPerPeer = 0;
    // The simulator's loop: a whole request (head and body) must arrive within this time from
    // the moment the connection is ready for it. Both: a connection idle for as long is
    // closed by the library (in whole seconds).
    std::chrono::milliseconds requestDeadline{10'000};
    std::size_t maxRequestLineBytes = 8 * 1024;  // 414 past it
    std::size_t maxHeaderBytes = 16 * 1024;      // request line and headers; 431 past it
    std::size_t maxHeaderLines = 100;            // header lines; 431 past it
    std::size_t maxBodyBytes = 64 * 1024;        // 413 past it; a body needs a Content-Length
    // The library's memory per connection: the head must fit in it with room to spare, and
    // a head that outgrows it is refused by the library itself (431 or 414) before the
    // checks above can see it.
    std::size_t connectionMemory = 24 * 1024;
};

// What a complete head is refused with, 0 for nothing: the limits above, a body without a
// declared length (411), and a head open to two readings (400): control characters in a
// value, two different lengths, more than one Host. `headerBytes` is the head's size.
int refusedStatus(const Request& request, std::size_t headerBytes, const Limits& limits);
// The plain-text answer this layer sends for such a status (and 500, 503).
Response refusal(int status);

// The way to answer one request, now or later. Copies share it; the first answer counts and
// later ones, or answers to a connection that has gone, are dropped. Each server gives its
// own kind of exchange.
class Responder {
  public:
    struct Exchange {
        virtual ~Exchange() = default;
        virtual void send(Response response) = 0;
        virtual void sendAfter(std::chrono::milliseconds delay,
                               std::function<Response(const Request&)> make) = 0;
        virtual void whenGone(std::function<void()> gone) = 0;
    };
    explicit Responder(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}

    // From any thread.
    void send(Response response) const { exchange_->send(std::move(response)); }
    // Calls `make` once the delay is over and sends what it returns; nothing happens if the
    // connection has gone meanwhile. From any thread.
    void sendAfter(std::chrono::milliseconds delay,
                   std::function<Response(const Request&)> make) const {
        exchange_->sendAfter(delay, std::move(make));
    }
    // Calls `gone` once, on a thread of the server's, when the connection ends before an
    // answer was sent (the peer left, the server made room or stopped); at once when it has
    // already gone. Work done for the answer can stop there.
    void whenGone(std::function<void()> gone) const { exchange_->whenGone(std::move(gone)); }

  private:
    std::shared_ptr<Exchange> exchange_;
};

struct Handlers {
    // A complete request within the limits; on a thread of the server's, so it must not
    // block: a slow answer goes through the responder later. An exception becomes a 500.
    std::function<void(const Request&, Responder)> handle;
    // One call per answer this layer sends, its own refusals included (not the library's
    // refusals of a malformed head, which never reach this layer).
    std::function<void(const Request&, const Response&)> answered;
};

// TLS through the library's GnuTLS, in PEM text.
struct TlsMaterial {
    std::string key, certificate;
    // CAs that sign clients' certificates: with them, the library asks the client for one and
    // the certificate reaches Request::tlsSession; whether one is required and checked is
    // the authorisation's to say (`authorise` below).
    std::string trust;
    // The library's priority string (the TLS versions and ciphers); empty: its default.
    std::string priorities;
    bool enabled() const { return !key.empty(); }
};

struct ServerOptions {
    Limits limits;
    TlsMaterial tls;
    // Called for every complete request before its handler; false answers 401 with
    // `challenge` as WWW-Authenticate (when not empty) and the handler never sees it. Unset:
    // every request is allowed. Must not block; the same thread rules as the handler.
    std::function<bool(const Request&)> authorise;
    std::string challenge = "Basic realm=\"velmora-cli serve\", charset=\"UTF-8\"";
};

// One listening address served on the library's own thread: the library accepts, parses,
// writes, bounds connections in all and per address, and closes idle ones. A late answer
// holds no thread: the connection is suspended until it is there. A connection whose peer
// leaves while it waits is noticed within kGoneCheck and its whenGone runs.
class Server {
  public:
    static constexpr std::chrono::milliseconds kGoneCheck{100};

    explicit Server(Handlers handlers, ServerOptions options = {});
    // Stops serving; answers still pending are dropped and their connections closed.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds, listens and starts serving; once. Port 0 picks a free one. Returns the bound
    // address; throws std::system_error (with the errno of the failure) when the address
    // cannot be bound, std::runtime_error when the host name does not resolve or the library
    // cannot start (TLS material it refuses, too). No other server can share the address.
    Endpoint listen(const std::string& host, int port);
    // Waits until stop(); the serving goes on on the library's thread meanwhile.
    void run();
    // From any thread, before or during run().
    void stop();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// Whether listen() failed because another program holds the address.
bool isAddressInUse(const std::system_error& failure);

}  // namespace velmora::httpserver
