#include "HttpServer.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/Loop.h"

#ifdef VELMORA_HTTPSERVER_TLS
#include <gnutls/gnutls.h>
#endif

namespace velmora::httpserver {

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Accepting from an address stops this long when the process runs out of descriptors,
// instead of spinning on a listening socket that stays readable.
constexpr milliseconds kAcceptPause{100};
// New connections taken per turn of the loop, so that the open ones are served meanwhile.
constexpr int kAcceptsPerTurn = 32;
constexpr char kPlainText[] = "text/plain; charset=utf-8";

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return lower(x) == lower(y); });
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalNoCase(text.substr(0, prefix.size()), prefix);
}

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
        const auto zeros = [b](int from, int to) {
            return std::all_of(b + from, b + to, [](unsigned char x) { return x == 0; });
        };
        const bool mapped = zeros(0, 10) && b[10] == 0xFF && b[11] == 0xFF;  // ::ffff:a.b.c.d
        endpoint.loopback = (zeros(0, 15) && b[15] == 1) || (mapped && b[12] == 127);
    }
    endpoint.host = text;
    return endpoint;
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

Response refusal(int status) { return Response{status, kPlainText, plainError(status), {}, true}; }

// Names and values with their sizes, so that a NUL inside a value stays visible.
// Checked per request against the server's own trust list; the handshake lets a client
// without a certificate through, so the policy stays with the server's user.
PeerCertificate peerCertificateOf(MHD_Connection* connection) {
#ifdef VELMORA_HTTPSERVER_TLS
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
    if (!info || !info->tls_session) return PeerCertificate::None;
    auto* session = static_cast<gnutls_session_t>(info->tls_session);
    unsigned count = 0;
    if (!gnutls_certificate_get_peers(session, &count) || count == 0) return PeerCertificate::None;
    unsigned status = 0;
    if (gnutls_certificate_verify_peers2(session, &status) != GNUTLS_E_SUCCESS || status != 0)
        return PeerCertificate::Unverified;
    return PeerCertificate::Verified;
#else
    (void)connection;
    return PeerCertificate::None;
#endif
}

MHD_Result collect(void* into, MHD_ValueKind, const char* key, std::size_t keySize,
                   const char* value, std::size_t valueSize) {
    static_cast<Headers*>(into)->emplace_back(
        std::string(key ? key : "", key ? keySize : 0),
        std::string(value ? value : "", value ? valueSize : 0));
    return MHD_YES;
}

bool hasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7F;
    });
}

}  // namespace

std::string Endpoint::hostPort() const {
    const std::string portText = std::to_string(port);
    return host.find(':') != std::string::npos ? '[' + host + "]:" + portText
                                               : host + ':' + portText;
}

const std::string* Request::header(std::string_view name) const {
    for (const auto& [n, value] : headers)
        if (equalNoCase(n, name)) return &value;
    return nullptr;
}

std::vector<std::string> Request::queryValues(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [n, value] : query)
        if (n == name) values.push_back(value);
    return values;
}

// What the server and the responders it handed out share; the lock guards every exchange's
// answer and the timers, which other threads reach through a responder.
struct Link {
    std::mutex lock;
    Server::Impl* server = nullptr;  // null once the server has gone
};

struct Timer {
    std::shared_ptr<Exchange> exchange;
    std::function<Response(const Request&)> make;
};
using Timers = std::multimap<Steady::time_point, Timer>;

// One request, from its complete head to its answer.
struct Exchange {
    enum class Stage { Reading, Handling, Suspended, Resumed, Done };

    std::shared_ptr<Link> link;
    Request request;
    // The rest under link->lock once the handler has the request.
    MHD_Connection* connection = nullptr;  // null once the request is over
    Stage stage = Stage::Reading;
    std::optional<Response> response;
    bool evicted = false;  // made room for a new connection: answered 503
    std::optional<Timers::iterator> timer;
};

// One connection, as the server keeps count of it.
struct Connection {
    enum class Phase { Reading, Handling, Waiting, Answering };

    MHD_Connection* mhd = nullptr;
    platform::Socket fd = platform::kNoSocket;
    Endpoint peer, local;
    std::string target;  // of the request being read
    Phase phase = Phase::Reading;
    Steady::time_point since;
    bool cut = false;  // closed by the server, the library has yet to notice
    std::shared_ptr<Exchange> exchange;
    std::list<Connection*>* queue = nullptr;  // the reading or the waiting one, oldest first
    std::list<Connection*>::iterator queued;
};

struct Server::Impl {
    Handlers handlers;
    Limits limits;
    std::shared_ptr<const Tls> tls;
    std::shared_ptr<Link> link = std::make_shared<Link>();
    platform::Loop loop;
    MHD_Daemon* daemon = nullptr;

    struct Listener {
        platform::Socket fd = platform::kNoSocket;
        bool accepting = true;
        Steady::time_point pausedUntil{};
    };
    std::vector<Listener> listeners;
    std::vector<platform::Socket> silentListeners;
    std::atomic<bool> stopping{false};

    // Connections not cut, in all and per peer address.
    std::size_t live = 0;
    std::unordered_map<std::string, std::size_t> livePerPeer;
    std::list<Connection*> reading, waiting;
    Timers timers;  // under link->lock

    Impl(Handlers h, Limits l) : handlers(std::move(h)), limits(l) { link->server = this; }

    void wake() { loop.wake(); }

    static Connection* connectionOf(MHD_Connection* connection) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<Connection*>(info->socket_context) : nullptr;
    }

    void enqueue(Connection& c, std::list<Connection*>* queue) {
        dequeue(c);
        c.queue = queue;
        c.queued = queue->insert(queue->end(), &c);
    }
    void dequeue(Connection& c) {
        if (c.queue) c.queue->erase(c.queued);
        c.queue = nullptr;
    }
    void enter(Connection& c, Connection::Phase phase) {
        c.phase = phase;
        c.since = Steady::now();
        if (phase == Connection::Phase::Reading)
            enqueue(c, &reading);
        else if (phase == Connection::Phase::Waiting)
            enqueue(c, &waiting);
        else
            dequeue(c);
    }

    void forget(Connection& c) {
        if (c.cut) return;
        c.cut = true;
        --live;
        const auto peer = livePerPeer.find(c.peer.host);
        if (peer != livePerPeer.end() && --peer->second == 0) livePerPeer.erase(peer);
    }

    // Closes the connection under the library, which notices on its next turn.
    void cut(Connection& c) {
        dequeue(c);
        forget(c);
        platform::cutSocket(c.fd);
    }

    // Ends the wait of a connection for its late answer: 503 now instead.
    bool evictWaiting(Connection& c) {
        std::lock_guard guard(link->lock);
        Exchange& ex = *c.exchange;
        if (ex.stage != Exchange::Stage::Suspended) return false;  // its answer is under way
        ex.evicted = true;
        ex.stage = Exchange::Stage::Resumed;
        if (ex.timer) timers.erase(*ex.timer);
        ex.timer.reset();
        MHD_resume_connection(ex.connection);
        dequeue(c);
        forget(c);
        return true;
    }

    // At the cap: of the peer address that holds the most connections, the connection that
    // has waited longest, for its request or for its late answer; failing that, the same among
    // all. A fresh connection is the youngest, so it is not the one that makes room. False
    // when every connection is being answered.
    bool makeRoom() {
        std::string busiest;
        std::size_t most = 0;
        for (const auto& [peer, count] : livePerPeer)
            if (count > most) most = count, busiest = peer;
        for (int pass = 0; pass < 2; ++pass) {
            auto mine = [&](const Connection* c) { return pass == 1 || c->peer.host == busiest; };
            const auto reader = std::find_if(reading.begin(), reading.end(), mine);
            Connection* waiter = nullptr;
            {
                std::lock_guard guard(link->lock);
                for (Connection* c : waiting) {
                    if (mine(c) && c->exchange->stage == Exchange::Stage::Suspended) {
                        waiter = c;
                        break;
                    }
                }
            }
            if (reader != reading.end() && (!waiter || (*reader)->since <= waiter->since)) {
                cut(**reader);
                return true;
            }
            if (waiter && evictWaiting(*waiter)) return true;
        }
        return false;
    }

    void acceptFrom(std::size_t index, int& budget) {
        Listener& listener = listeners[index];
        while (budget > 0) {
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            platform::Socket fd = platform::kNoSocket;
            const platform::Accepted accepted =
                platform::acceptOne(listener.fd, fd, address, length);
            if (accepted == platform::Accepted::TryAgain) continue;
            if (accepted == platform::Accepted::OutOfResources) {
                listener.accepting = false;
                listener.pausedUntil = Steady::now() + kAcceptPause;
                loop.setAccepting(index, false);
            }
            if (accepted != platform::Accepted::Connection) return;
            --budget;
            if (live >= limits.maxConnections && !makeRoom()) {
                platform::closeSocket(fd);
                continue;
            }
            // The library closes the socket when it cannot take it.
            MHD_add_connection(daemon, fd, reinterpret_cast<sockaddr*>(&address), length);
        }
    }

    // Cuts what overran its deadline, resumes paused listeners, fires the due timers; returns
    // how long the loop may sleep.
    int housekeeping() {
        const Steady::time_point now = Steady::now();
        Steady::time_point next = Steady::time_point::max();
        while (!reading.empty()) {
            Connection& oldest = *reading.front();
            const Steady::time_point due = oldest.since + limits.requestDeadline;
            if (due > now) {
                next = std::min(next, due);
                break;
            }
            cut(oldest);
        }
        for (std::size_t i = 0; i < listeners.size(); ++i) {
            Listener& listener = listeners[i];
            if (listener.accepting) continue;
            if (listener.pausedUntil <= now) {
                listener.accepting = true;
                loop.setAccepting(i, true);
            } else {
                next = std::min(next, listener.pausedUntil);
            }
        }
        std::vector<Timer> due;
        {
            std::lock_guard guard(link->lock);
            while (!timers.empty() && timers.begin()->first <= now) {
                Timer timer = std::move(timers.begin()->second);
                timers.erase(timers.begin());
                timer.exchange->timer.reset();
                due.push_back(std::move(timer));
            }
            if (!timers.empty()) next = std::min(next, timers.begin()->first);
        }
        for (Timer& timer : due) {
            Response response;
            try {
                response = timer.make(timer.exchange->request);
            } catch (...) {
                // A handler's fault is the client's 500, never the server's end.
                response = refusal(500);
            }
            Responder(timer.exchange).send(std::move(response));
        }
        MHD_UNSIGNED_LONG_LONG libraryWait = 0;
        if (MHD_get_timeout(daemon, &libraryWait) == MHD_YES)
            next = std::min(
                next, now + milliseconds(std::min<MHD_UNSIGNED_LONG_LONG>(libraryWait, 60'000)));
        if (!due.empty()) return 0;
        if (next == Steady::time_point::max()) return -1;
        const auto wait = std::chrono::ceil<milliseconds>(next - Steady::now()).count();
        return static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
    }

    MHD_Result queue(Connection* c, Exchange& ex, const Response& response) {
        MHD_Response* r = MHD_create_response_from_buffer(
            response.body.size(), const_cast<char*>(response.body.data()), MHD_RESPMEM_MUST_COPY);
        if (!r) return MHD_NO;
        if (!response.contentType.empty())
            MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, response.contentType.c_str());
        for (const auto& [name, value] : response.headers)
            MHD_add_response_header(r, name.c_str(), value.c_str());
        if (response.close) MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
        const MHD_Result queued =
            MHD_queue_response(ex.connection, static_cast<unsigned>(response.status), r);
        MHD_destroy_response(r);
        if (c && !c->cut) enter(*c, Connection::Phase::Answering);
        if (queued == MHD_YES && handlers.answered) handlers.answered(ex.request, response);
        return queued;
    }

    // What the limits refuse once the head is complete; 0 when nothing.
    int refusedStatus(MHD_Connection* connection, const Request& request) const {
        if (request.headers.size() > limits.maxHeaderLines) return 431;
        const MHD_ConnectionInfo* size =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
        if (size && size->header_size > limits.maxHeaderBytes) return 431;
        if (request.method.size() + request.target.size() + request.version.size() + 2 >
            limits.maxRequestLineBytes)
            return 414;
        // Only a body of declared length is read: a chunked one would be bounded by the
        // cap alone, and no client of these servers sends one.
        if (request.header(MHD_HTTP_HEADER_TRANSFER_ENCODING)) return 411;
        // The library reads the first of several lengths and lets control characters through;
        // either leaves the request open to two readings.
        const std::string* length = request.header(MHD_HTTP_HEADER_CONTENT_LENGTH);
        for (const auto& [name, value] : request.headers) {
            if (hasControlCharacter(value)) return 400;
            if (equalNoCase(name, MHD_HTTP_HEADER_CONTENT_LENGTH) && value != *length) return 400;
        }
        // The library has checked the number; one past 64 bits does not get here.
        if (length && std::strtoull(length->c_str(), nullptr, 10) > limits.maxBodyBytes) return 413;
        return 0;
    }

    MHD_Result onRequest(MHD_Connection* connection, const char* url, const char* method,
                         const char* version, const char* upload, std::size_t* uploadSize,
                         void** requestContext) {
        Connection* c = connectionOf(connection);
        auto* held = static_cast<std::shared_ptr<Exchange>*>(*requestContext);
        if (!held) {
            auto ex = std::make_shared<Exchange>();
            ex->link = link;
            ex->connection = connection;
            Request& r = ex->request;
            r.method = method;
            r.target = c && !c->target.empty() ? c->target : url;
            r.path = originPath(url);
            r.version = version;
            MHD_get_connection_values_n(connection, MHD_HEADER_KIND, collect, &r.headers);
            MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, collect, &r.query);
            r.hasContentLength = r.header(MHD_HTTP_HEADER_CONTENT_LENGTH) != nullptr;
            if (c) r.peer = c->peer, r.local = c->local;
            if (tls) r.peerCertificate = peerCertificateOf(connection);
            held = new std::shared_ptr<Exchange>(std::move(ex));
            *requestContext = held;
            if (const int status = refusedStatus(connection, r))
                return queue(c, **held, refusal(status));
            return MHD_YES;
        }
        Exchange& ex = **held;
        if (*uploadSize > 0) {
            std::string& body = ex.request.body;
            body.append(upload, std::min(*uploadSize, limits.maxBodyBytes - body.size()));
            *uploadSize = 0;
            return MHD_YES;
        }
        if (ex.stage == Exchange::Stage::Reading) {
            {
                std::lock_guard guard(link->lock);
                ex.stage = Exchange::Stage::Handling;
            }
            if (c) {
                c->exchange = *held;
                if (!c->cut) enter(*c, Connection::Phase::Handling);
            }
            try {
                handlers.handle(ex.request, Responder(*held));
            } catch (...) {
                // As for a late answer: the client gets a 500 and the loop goes on.
                Responder(*held).send(refusal(500));
            }
        }
        std::optional<Response> response;
        {
            std::lock_guard guard(link->lock);
            if (ex.evicted) {
                response = refusal(503);
            } else if (ex.response) {
                response = std::move(ex.response);
                ex.response.reset();
            } else {
                ex.stage = Exchange::Stage::Suspended;
                MHD_suspend_connection(connection);
            }
            if (response) ex.stage = Exchange::Stage::Done;
        }
        if (response) return queue(c, ex, *response);
        if (c && !c->cut) enter(*c, Connection::Phase::Waiting);
        return MHD_YES;
    }

    void onCompleted(MHD_Connection* connection, void** requestContext) {
        auto* held = static_cast<std::shared_ptr<Exchange>*>(*requestContext);
        if (!held) return;
        {
            std::lock_guard guard(link->lock);
            Exchange& ex = **held;
            ex.connection = nullptr;
            ex.stage = Exchange::Stage::Done;
            if (ex.timer) timers.erase(*ex.timer);
            ex.timer.reset();
        }
        delete held;
        *requestContext = nullptr;
        if (Connection* c = connectionOf(connection)) {
            c->exchange.reset();
            c->target.clear();
            if (!c->cut) enter(*c, Connection::Phase::Reading);
        }
    }

    void onConnection(MHD_Connection* connection, void** context,
                      MHD_ConnectionNotificationCode code) {
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* c = new Connection;
            c->mhd = connection;
            const MHD_ConnectionInfo* fd =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            c->fd = fd ? fd->connect_fd : platform::kNoSocket;
            sockaddr_storage address{};
            socklen_t length = sizeof address;
            if (getsockname(c->fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
                c->local = endpointOf(address);
            length = sizeof address;
            if (getpeername(c->fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
                c->peer = endpointOf(address);
            ++live;
            ++livePerPeer[c->peer.host];
            enter(*c, Connection::Phase::Reading);
            *context = c;
        } else if (auto* c = static_cast<Connection*>(*context)) {
            dequeue(*c);
            forget(*c);
            delete c;
            *context = nullptr;
        }
    }

    // At the end: suspended connections must be resumed before the library stops.
    void resumeAll() {
        std::lock_guard guard(link->lock);
        while (!waiting.empty()) {
            Connection& c = *waiting.front();
            dequeue(c);
            Exchange& ex = *c.exchange;
            if (ex.stage != Exchange::Stage::Suspended) continue;
            ex.evicted = true;
            ex.stage = Exchange::Stage::Resumed;
            MHD_resume_connection(ex.connection);
        }
        for (auto& [at, timer] : timers) timer.exchange->timer.reset();
        timers.clear();
    }
};

namespace {

MHD_Result onRequest(void* server, MHD_Connection* connection, const char* url, const char* method,
                     const char* version, const char* upload, std::size_t* uploadSize,
                     void** requestContext) {
    return static_cast<Server::Impl*>(server)->onRequest(connection, url, method, version, upload,
                                                         uploadSize, requestContext);
}

void onCompleted(void* server, MHD_Connection* connection, void** requestContext,
                 MHD_RequestTerminationCode) {
    static_cast<Server::Impl*>(server)->onCompleted(connection, requestContext);
}

void onConnection(void* server, MHD_Connection* connection, void** context,
                  MHD_ConnectionNotificationCode code) {
    static_cast<Server::Impl*>(server)->onConnection(connection, context, code);
}

// Called with the raw target before the head is parsed; kept for the request.
void* onTarget(void*, const char* uri, MHD_Connection* connection) {
    if (Connection* c = Server::Impl::connectionOf(connection)) c->target = uri;
    return nullptr;
}

platform::Socket bindListening(const std::string& host, int port, int& boundPort) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
        throw std::runtime_error("cannot resolve '" + host + "': " + platform::resolveFailure(rc));
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> held(found, &freeaddrinfo);
    std::error_code cause = std::make_error_code(std::errc::address_not_available);
    for (const addrinfo* a = found; a; a = a->ai_next) {
        const platform::Socket s = platform::listenAt(*a, cause);
        if (s == platform::kNoSocket) continue;
        sockaddr_storage bound{};
        socklen_t length = sizeof bound;
        getsockname(s, reinterpret_cast<sockaddr*>(&bound), &length);
        boundPort = endpointOf(bound).port;
        return s;
    }
    throw std::system_error(cause, "cannot bind " + host);
}

}  // namespace

void Responder::send(Response response) const {
    Exchange& ex = *exchange_;
    std::lock_guard guard(ex.link->lock);
    Server::Impl* server = ex.link->server;
    if (!server || ex.response || ex.evicted || ex.stage == Exchange::Stage::Done ||
        ex.stage == Exchange::Stage::Resumed)
        return;
    ex.response = std::move(response);
    if (ex.timer) server->timers.erase(*ex.timer);
    ex.timer.reset();
    if (ex.stage == Exchange::Stage::Suspended) {
        ex.stage = Exchange::Stage::Resumed;
        MHD_resume_connection(ex.connection);
        server->wake();
    }
}

void Responder::sendAfter(std::chrono::milliseconds delay,
                          std::function<Response(const Request&)> make) const {
    Exchange& ex = *exchange_;
    std::lock_guard guard(ex.link->lock);
    Server::Impl* server = ex.link->server;
    if (!server || ex.response || ex.evicted || ex.stage == Exchange::Stage::Done) return;
    if (ex.timer) server->timers.erase(*ex.timer);
    ex.timer = server->timers.emplace(Steady::now() + delay, Timer{exchange_, std::move(make)});
    server->wake();
}

Server::Server(Handlers handlers, Limits limits, std::shared_ptr<const Tls> tls)
    : impl_(std::make_unique<Impl>(std::move(handlers), limits)) {
    Impl& s = *impl_;
    s.tls = std::move(tls);
    std::vector<MHD_OptionItem> tlsOptions;
    unsigned tlsFlag = 0;
    if (s.tls) {
#ifdef VELMORA_HTTPSERVER_TLS
        tlsFlag = MHD_USE_TLS;
        const auto text = [](const std::string& t) {
            return MHD_OptionItem{MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(t.c_str())};
        };
        tlsOptions.push_back(text(s.tls->keyPem));
        tlsOptions.push_back(text(s.tls->certPem));
        tlsOptions.back().option = MHD_OPTION_HTTPS_MEM_CERT;
        if (!s.tls->trustPem.empty()) {
            tlsOptions.push_back(text(s.tls->trustPem));
            tlsOptions.back().option = MHD_OPTION_HTTPS_MEM_TRUST;
        }
        if (!s.tls->priorities.empty()) {
            tlsOptions.push_back(text(s.tls->priorities));
            tlsOptions.back().option = MHD_OPTION_HTTPS_PRIORITIES;
        }
#else
        throw std::runtime_error("TLS is not built into this server");
#endif
    }
    tlsOptions.push_back(MHD_OptionItem{MHD_OPTION_END, 0, nullptr});
    // Room for connections that were cut and that the library has yet to close.
    const auto libraryCap = static_cast<unsigned>(std::min<std::size_t>(
        limits.maxConnections * 2 + kAcceptsPerTurn, platform::maxLibrarySockets()));
    const auto idleSeconds = static_cast<unsigned>(std::max<long long>(
        1, std::chrono::ceil<std::chrono::seconds>(limits.requestDeadline).count()));
    s.daemon = MHD_start_daemon(
        platform::libraryFlags() | MHD_USE_NO_LISTEN_SOCKET | MHD_ALLOW_SUSPEND_RESUME | tlsFlag, 0,
        nullptr, nullptr, &velmora::httpserver::onRequest, &s, MHD_OPTION_CONNECTION_LIMIT,
        libraryCap, MHD_OPTION_CONNECTION_TIMEOUT, idleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        limits.connectionMemory, MHD_OPTION_NOTIFY_COMPLETED, &velmora::httpserver::onCompleted, &s,
        MHD_OPTION_NOTIFY_CONNECTION, &velmora::httpserver::onConnection, &s,
        MHD_OPTION_URI_LOG_CALLBACK, &onTarget, &s, MHD_OPTION_STRICT_FOR_CLIENT, 1,
        MHD_OPTION_ARRAY, tlsOptions.data(), MHD_OPTION_END);
    if (!s.daemon)
        throw std::runtime_error(s.tls
                                     ? "libmicrohttpd could not start with this certificate and key"
                                     : "libmicrohttpd could not start");
    try {
        s.loop.attach(s.daemon);
    } catch (...) {
        MHD_stop_daemon(s.daemon);
        throw;
    }
}

Server::~Server() {
    Impl& s = *impl_;
    s.resumeAll();
    MHD_stop_daemon(s.daemon);
    {
        std::lock_guard guard(s.link->lock);
        s.link->server = nullptr;
    }
    for (const Impl::Listener& listener : s.listeners) platform::closeSocket(listener.fd);
    for (platform::Socket fd : s.silentListeners) platform::closeSocket(fd);
}

int Server::listen(const std::string& host, int port) {
    Impl& s = *impl_;
    int bound = 0;
    const platform::Socket fd = bindListening(host, port, bound);
    try {
        s.loop.addListener(fd);
    } catch (...) {
        platform::closeSocket(fd);
        throw;
    }
    s.listeners.push_back({fd, true, {}});
    return bound;
}

int Server::listenSilently(const std::string& host, int port) {
    int bound = 0;
    impl_->silentListeners.push_back(bindListening(host, port, bound));
    return bound;
}

void Server::run() {
    Impl& s = *impl_;
    while (!s.stopping) {
        int budget = kAcceptsPerTurn;
        s.loop.turn(s.housekeeping(), [&](std::size_t listener) {
            if (s.listeners[listener].accepting) s.acceptFrom(listener, budget);
        });
    }
    s.resumeAll();
    s.loop.runLibrary();
}

bool isAddressInUse(const std::system_error& failure) {
    return platform::isAddressInUse(failure.code());
}

void Server::stop() {
    impl_->stopping = true;
    impl_->wake();
}

}  // namespace velmora::httpserver
