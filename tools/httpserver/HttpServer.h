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

// The project's HTTP servers (the Local Module simulator, the exporter) on GNU libmicrohttpd,
// behind an interface that shows neither the library's types nor Qt.
//
// One thread serves every connection: the library parses and writes, this layer accepts,
// enforces the limits and answers late without holding a thread (the connection is
// suspended until its answer is there). A new connection always finds a slot: at the cap,
// the connection that has waited longest for its request is closed; when every connection
// waits for a late answer, the oldest waiting one of the peer address that holds the most
// connections gets 503 instead, so that one peer's flood cannot starve another's requests.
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

// What the TLS handshake learnt of the client's certificate.
enum class PeerCertificate { None, Verified, Unverified };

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
    // Over TLS: whether the client showed a certificate, and whether Tls::trustPem signs it.
    PeerCertificate peerCertificate = PeerCertificate::None;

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
    // Connections at once; past it a new one makes room as the header above says.
    std::size_t maxConnections = 64;
    // A whole request (head and body) must arrive within this time from the moment the
    // connection is ready for it (accepted, or the previous answer sent); past it the
    // connection is closed without an answer, since the library cannot answer a request it
    // is still reading. An answer the peer does not read is dropped after as long (the
    // library's idle time-out, in whole seconds).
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

// A server that speaks TLS only (Linux). The texts are PEM; the server keeps them while it runs.
struct Tls {
    std::string certPem;
    std::string keyPem;
    // The CAs a client's certificate is checked against; with them the server asks every
    // client for one (Request::peerCertificate says what came), without them it asks none.
    std::string trustPem;
    std::string priorities;  // the TLS library's priority string; empty: its default
};

struct Exchange;

// The way to answer one request, now or later. Copies share it; the first answer counts and
// later ones, or answers to a connection that has gone, are dropped.
class Responder {
  public:
    // From any thread.
    void send(Response response) const;
    // Calls `make` on the server's thread once the delay is over and sends what it returns;
    // nothing happens if the connection was closed meanwhile (to make room, or as the server
    // stopped). A peer that hangs up is noticed only when the answer goes out. From any thread.
    void sendAfter(std::chrono::milliseconds delay,
                   std::function<Response(const Request&)> make) const;

  private:
    friend class Server;
    explicit Responder(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
    std::shared_ptr<Exchange> exchange_;
};

struct Handlers {
    // A complete request within the limits; on the server's thread, so it must not block:
    // a slow answer goes through the responder later. An exception becomes a 500.
    std::function<void(const Request&, Responder)> handle;
    // One call per answer this layer sends, its own refusals included (not the library's
    // refusals of a malformed head, which never reach this layer).
    std::function<void(const Request&, const Response&)> answered;
};

class Server {
  public:
    explicit Server(Handlers handlers, Limits limits = {},
                    std::shared_ptr<const Tls> tls = nullptr);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens, before run(); any number of addresses. Port 0 picks a free one.
    // Returns the bound port; throws std::system_error (with the errno of the failure) when
    // the address cannot be bound, std::runtime_error when the host name does not resolve.
    // No other server can share the address while it listens.
    int listen(const std::string& host, int port);
    // The same, for a peer that hangs: connections complete in the system's backlog and are
    // never accepted or answered, at no cost to the server.
    int listenSilently(const std::string& host, int port);
    // Serves until stop(); on the calling thread.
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
