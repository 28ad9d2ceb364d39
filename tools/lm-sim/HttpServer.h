#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A small HTTP/1.1 server on POSIX sockets: one thread, poll(), non-blocking sockets, every
// connection bounded in time and bytes. A slow peer therefore holds no worker (there are
// none), only a connection slot until its deadline, and a new connection always finds a
// slot: at the cap, the oldest one that is still waiting for its request is closed.
namespace velmora::lmsim {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;  // empty when the request line could not be read
    std::string target;  // as sent
    std::string path;    // the target without the query
    std::string version;
    Headers headers;
    // Without it the body is empty, as HTTP/1.1 frames it; whether a method needs one is
    // the handler's to say (411).
    bool hasContentLength = false;
    std::string body;
    std::string peerHost;
    int peerPort = 0;
    bool peerIsLoopback = false;

    // The first header of that name (any letter case); nullptr when there is none.
    const std::string* header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string reason;  // empty: the standard phrase of the status
    std::string contentType;
    std::string body;
    Headers headers;     // beyond Date, Content-Type, Content-Length and Connection
    bool close = false;  // close the connection after this answer
};

struct ServerLimits {
    // A whole request, head and body, must arrive within this time from the moment the
    // connection is ready for it (accepted, or the previous answer sent).
    std::chrono::milliseconds requestDeadline{10'000};
    // An answer the peer does not read is dropped after this time.
    std::chrono::milliseconds writeDeadline{10'000};
    // After an error answer the connection reads and drops input for this long before it
    // closes, so that the peer sees the answer rather than a reset.
    std::chrono::milliseconds lingerTime{1'000};
    std::size_t maxRequestLineBytes = 8 * 1024;  // 414 past it
    std::size_t maxHeaderBytes = 16 * 1024;      // request line and headers; 431 past it
    std::size_t maxHeaderLines = 100;            // header lines; 431 past it
    std::size_t maxBodyBytes = 64 * 1024;        // 413 past it
    std::size_t maxConnections = 64;
};

struct ServerHandlers {
    // How long to wait before answering (a busy peer); nullptr or zero: answer at once.
    std::function<std::chrono::milliseconds(const HttpRequest&)> delay;
    // The answer to a complete, well-formed request; called on the server's thread.
    std::function<HttpResponse(const HttpRequest&)> respond;
    // One call per answer sent, also for the server's own error answers.
    std::function<void(const HttpRequest&, const HttpResponse&)> answered;
};

// The standard reason phrase of a status; "Unknown" for a status it does not know.
const char* reasonPhrase(int status);
// RFC 7231 IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT".
std::string httpDate(std::chrono::system_clock::time_point when);

class HttpServer {
  public:
    explicit HttpServer(ServerHandlers handlers, ServerLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens. Port 0 picks a free one. Returns the bound port; throws
    // std::system_error (with the errno of the failure) when the address cannot be bound,
    // std::runtime_error when the host name cannot be resolved.
    // The socket gets SO_REUSEADDR only: with SO_REUSEPORT a second server could share it.
    int listen(const std::string& host, int port);
    // Serves until stop(); on the calling thread.
    void run();
    // From any thread, before or during run().
    void stop();

  private:
    struct Connection;
    struct Loop;

    ServerHandlers handlers_;
    ServerLimits limits_;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
};

}  // namespace velmora::lmsim
