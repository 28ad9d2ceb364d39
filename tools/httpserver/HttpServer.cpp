/*
 * Runs an HTTP server on libmicrohttpd whose handlers may answer at once, later from another
 * thread, or after a delay. Each request becomes a LibraryExchange, which the library's request
 * context and the responders own together. When the handler returns without an answer, the
 * connection is suspended; send() stores the answer and resumes it, and the library then calls
 * onRequest again to queue it. A watcher thread fires delayed answers and looks for peers that
 * left. Shared outlives the server for as long as a responder refers to it, and its lock is
 * released before user callbacks run, since they may call back into a responder.
 */
#include "HttpServer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "Library.h"

namespace velmora::httpserver {

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What the library knows of a connection, kept from its start to its end.
struct ConnectionRecord {
    platform::Socket fd = platform::kNoSocket;
    Endpoint local, peer;
    std::string target;  // of the request being read, as sent
};

}  // namespace

struct LibraryExchange;

// Holds the exchange by shared_ptr, so a pending delayed answer keeps it alive even if the handler
// dropped its responder.
struct Timer {
    std::shared_ptr<LibraryExchange> exchange;
    std::function<Response(const Request&)> make;
};
using Timers = std::multimap<Steady::time_point, Timer>;

// What the server and the responders it handed out share; the lock guards every exchange's
// state, the timers and the suspended set, which other threads reach through a responder.
struct Shared {
    std::mutex lock;
    // Also the stop flag of the watcher loop and of onRequest; a responder used after the
    // shut-down finds null here and does nothing.
    Server::Impl* server = nullptr;  // null once the server stops taking answers
    Timers timers;
    // Plain pointers are enough: the library's request context owns each exchange until
    // onCompleted, which removes it from this set before giving up that ownership.
    std::unordered_set<LibraryExchange*> suspended;
    std::condition_variable changed;  // a timer added, or the server stopping
};

// One request, from its complete head to its answer or its connection's end.
struct LibraryExchange : Responder::Exchange, std::enable_shared_from_this<LibraryExchange> {
    // An exchange answered while its handler runs goes from Handling straight to Done; one that
    // waits passes through Suspended and Resumed. Resumed means the library has been told to go on
    // but has not yet called back, so a second resume must not happen.
    enum class Stage { Handling, Suspended, Resumed, Done };

    std::shared_ptr<Shared> shared;
    // Complete before the handler sees it and not changed afterwards, so the watcher can pass it
    // to a delayed answer without the lock.
    Request request;
    platform::Socket fd = platform::kNoSocket;
    // The rest under shared->lock.
    MHD_Connection* connection = nullptr;
    Stage stage = Stage::Handling;
    std::optional<Response> response;
    bool answered = false;  // an answer went to the library
    bool gone = false;      // the connection ended first
    std::function<void()> goneHandler;
    // A multimap iterator stays valid while other timers come and go. Whoever erases the entry
    // must also reset this field, or dropTimer() would erase through a dead iterator.
    std::optional<Timers::iterator> timer;

    void dropTimer() {
        if (timer) shared->timers.erase(*timer);
        timer.reset();
    }
    // Under the lock: lets the library go on with a suspended connection.
    void resume() {
        // The stage changes and the exchange leaves the set before the library goes on, all under
        // one lock, so a send() from another thread cannot resume the connection twice.
        stage = Stage::Resumed;
        shared->suspended.erase(this);
        MHD_resume_connection(connection);
    }
    // Under the lock: the connection has ended or is to end unanswered; returns the handler
    // to call once the lock is released.
    std::function<void()> markGone() {
        // Returns the handler at most once: the first call sets gone and moves the handler out.
        // After an answer the end of the connection is ordinary and nobody is told.
        if (gone || answered) return {};
        gone = true;
        dropTimer();
        return std::exchange(goneHandler, {});
    }

    // Call with the lock held. The first answer wins; later ones are dropped without an error.
    bool takesAnswers() const {
        return shared->server && !response && !gone && !answered && stage != Stage::Resumed &&
               stage != Stage::Done;
    }

    void send(Response r) override {
        std::lock_guard guard(shared->lock);
        if (!takesAnswers()) return;
        response = std::move(r);
        dropTimer();
        // While the handler still runs there is nothing to resume; onRequest finds the stored
        // response as soon as the handler returns.
        if (stage == Stage::Suspended) resume();
    }

    // A second call replaces the first delay, and a plain send() before the time is up cancels it.
    // The function runs on the watcher thread, so a slow one holds up the other timers.
    void sendAfter(milliseconds delay, std::function<Response(const Request&)> make) override {
        std::lock_guard guard(shared->lock);
        if (!takesAnswers()) return;
        dropTimer();
        timer = shared->timers.emplace(Steady::now() + delay, Timer{shared_from_this(), make});
        // The watcher may be asleep until a later time than this timer's, so it has to work out
        // its wake-up again.
        shared->changed.notify_all();
    }

    // Keeps one handler, a later one replacing it. If the connection has already gone, the handler
    // runs right here on the caller's thread, after the lock is released.
    void whenGone(std::function<void()> handler) override {
        {
            std::lock_guard guard(shared->lock);
            if (answered) return;
            if (!gone) {
                goneHandler = std::move(handler);
                return;
            }
        }
        handler();
    }
};

struct Server::Impl {
    Handlers handlers;
    ServerOptions options;
    platform::SocketsReady sockets;
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    MHD_Daemon* daemon = nullptr;
    std::thread watcher;  // the late answers' timers, and peers that left while waiting
    std::mutex stopLock;
    std::condition_variable stopped;
    bool stopAsked = false;

    Impl(Handlers h, ServerOptions o) : handlers(std::move(h)), options(std::move(o)) {
        shared->server = this;
    }

    MHD_Result queue(LibraryExchange& ex, const Response& response) {
        {
            // Marked as answered before the library gets the response, so that onCompleted does
            // not report the peer as gone. Clearing the handler also frees what it captured.
            std::lock_guard guard(shared->lock);
            ex.answered = true;
            ex.stage = LibraryExchange::Stage::Done;
            ex.goneHandler = {};
        }
        const MHD_Result queued = detail::queueResponse(ex.connection, response);
        if (queued == MHD_YES && handlers.answered) handlers.answered(ex.request, response);
        return queued;
    }

    // The library calls this several times for one request: first with the head, then with each
    // block of the body, then with a size of zero at the end, and once more after a suspended
    // connection is resumed. The request context tells the first call from the others, and the
    // stage tells the end of the body from a resumption.
    MHD_Result onRequest(MHD_Connection* connection, const char* url, const char* method,
                         const char* version, const char* upload, std::size_t* uploadSize,
                         void** requestContext) {
        auto* held = static_cast<std::shared_ptr<LibraryExchange>*>(*requestContext);
        if (!held) {
            const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
            const auto* record =
                info ? static_cast<ConnectionRecord*>(info->socket_context) : nullptr;
            auto ex = std::make_shared<LibraryExchange>();
            ex->shared = shared;
            ex->connection = connection;
            ex->request = detail::readHead(connection, url, method, version,
                                           record ? record->target : std::string());
            if (record) {
                ex->fd = record->fd;
                ex->request.local = record->local;
                ex->request.peer = record->peer;
            }
            if (options.tls.enabled()) {
                const MHD_ConnectionInfo* tls =
                    MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
                ex->request.tlsSession = tls ? tls->tls_session : nullptr;
            }
            // The context is a plain pointer, so it gets a heap-allocated shared_ptr of its own,
            // which onCompleted deletes.
            held = new std::shared_ptr<LibraryExchange>(std::move(ex));
            *requestContext = held;
            const Request& r = (*held)->request;
            // Both refusals are decided on the head alone, before the body is read or the handler
            // runs. The limits come before the authorisation.
            if (const int status = refusedStatus(r, detail::headBytes(connection), options.limits))
                return queue(**held, refusal(status));
            if (options.authorise && !options.authorise(r)) {
                Response refused = refusal(401);
                // Leaves the connection open, so the client can repeat the request on it with
                // credentials.
                refused.close = false;
                if (!options.challenge.empty())
                    refused.headers.emplace_back("WWW-Authenticate", options.challenge);
                return queue(**held, refused);
            }
            return MHD_YES;
        }
        LibraryExchange& ex = **held;
        if (*uploadSize > 0) {
            std::string& body = ex.request.body;
            // The body never grows past maxBodyBytes, so the subtraction cannot wrap around.
            // Setting the size to zero below tells the library that the whole block was consumed.
            body.append(upload, std::min(*uploadSize, options.limits.maxBodyBytes - body.size()));
            *uploadSize = 0;
            return MHD_YES;
        }
        if (ex.answered) return MHD_YES;  // refused above, its body read
        // Only the first call after the body runs the handler; a resumed exchange goes straight to
        // its stored response. If the handler had already answered before it threw, the 500 is
        // ignored, and if it had only set a delay, the 500 replaces it.
        if (ex.stage == LibraryExchange::Stage::Handling) {
            try {
                handlers.handle(ex.request, Responder(*held));
            } catch (...) {
                // A handler's fault is the client's 500, never the server's end.
                Responder(*held).send(refusal(500));
            }
        }
        std::optional<Response> response;
        {
            std::lock_guard guard(shared->lock);
            // Gone while it waited, or the server is stopping: the library closes it.
            if (ex.gone || !shared->server) return MHD_NO;
            if (ex.response) {
                response = std::move(ex.response);
                ex.response.reset();
            } else {
                // Stage, set and suspension change under the same lock that send() takes. An
                // answer from another thread therefore comes either before the check above and is
                // found there, or after the suspension and resumes it.
                ex.stage = LibraryExchange::Stage::Suspended;
                shared->suspended.insert(&ex);
                MHD_suspend_connection(connection);
            }
        }
        // queue() takes the lock itself, and the mutex is not recursive, so it is called only
        // after the block above has ended.
        if (response) return queue(ex, *response);
        return MHD_YES;
    }

    void onCompleted(void** requestContext) {
        auto* held = static_cast<std::shared_ptr<LibraryExchange>*>(*requestContext);
        // Without a context the request ended before onRequest made an exchange for it.
        if (!held) return;
        std::function<void()> gone;
        {
            std::lock_guard guard(shared->lock);
            LibraryExchange& ex = **held;
            gone = ex.markGone();
            ex.stage = LibraryExchange::Stage::Done;
            // Responders may outlive this call; from here on the stage Done makes them drop
            // answers, so none of them touches the connection.
            ex.connection = nullptr;
            shared->suspended.erase(&ex);
        }
        delete held;
        *requestContext = nullptr;
        if (gone) gone();
    }

    // Fires the due timers and ends the wait of connections whose peer left; sleeps until
    // the next timer or the next look at the waiting connections.
    void watch() {
        std::unique_lock lock(shared->lock);
        Steady::time_point nextLook = Steady::now() + Server::kGoneCheck;
        while (shared->server) {
            const Steady::time_point now = Steady::now();
            std::vector<Timer> due;
            while (!shared->timers.empty() && shared->timers.begin()->first <= now) {
                Timer timer = std::move(shared->timers.begin()->second);
                shared->timers.erase(shared->timers.begin());
                // The entry has just been erased, so the exchange must forget its iterator before
                // the lock is released.
                timer.exchange->timer.reset();
                due.push_back(std::move(timer));
            }
            std::vector<std::function<void()>> gone;
            if (now >= nextLook) {
                nextLook = now + Server::kGoneCheck;
                // Collected first because resume() erases from the set being walked.
                std::vector<LibraryExchange*> left;
                for (LibraryExchange* ex : shared->suspended)
                    if (platform::peerHasGone(ex->fd)) left.push_back(ex);
                for (LibraryExchange* ex : left) {
                    if (auto handler = ex->markGone()) gone.push_back(std::move(handler));
                    // With gone set, the library's next call of onRequest returns MHD_NO, which
                    // closes the connection.
                    ex->resume();
                }
            }
            if (!due.empty() || !gone.empty()) {
                lock.unlock();
                for (auto& handler : gone) handler();
                for (Timer& timer : due) {
                    Response response;
                    try {
                        response = timer.make(timer.exchange->request);
                    } catch (...) {
                        response = refusal(500);
                    }
                    // The exchange may have been answered or have ended while the function ran
                    // without the lock; send() checks again and then drops the response.
                    timer.exchange->send(std::move(response));
                }
                // Drops the references to the exchanges, and whatever the functions captured,
                // before the lock is taken again.
                due.clear();
                lock.lock();
                // Time has passed without the lock, so timers and stop flag are read afresh before
                // sleeping.
                continue;
            }
            // With the next look 300 ms away and a timer due in 120 ms, the wait lasts at most 120
            // ms. An early wake-up only costs another turn of the loop.
            Steady::time_point wake = nextLook;
            if (!shared->timers.empty()) wake = std::min(wake, shared->timers.begin()->first);
            shared->changed.wait_until(lock, wake);
        }
    }

    // The order matters. Clearing server first stops new answers, timers and suspensions; then the
    // waiting connections are resumed, the watcher is joined, and the daemon stops last. Requests
    // that were not suspended get their gone handler from onCompleted while the daemon stops, so
    // Impl must still be whole then.
    void shutDown() {
        std::vector<std::function<void()>> gone;
        {
            std::lock_guard guard(shared->lock);
            shared->server = nullptr;
            // The library stops only once no connection is suspended.
            std::vector<LibraryExchange*> waiting(shared->suspended.begin(),
                                                  shared->suspended.end());
            for (LibraryExchange* ex : waiting) {
                if (auto handler = ex->markGone()) gone.push_back(std::move(handler));
                ex->resume();
            }
            // The iterators held by the exchanges die with clear(), so they are reset first.
            for (auto& [at, timer] : shared->timers) timer.exchange->timer.reset();
            shared->timers.clear();
            shared->changed.notify_all();
        }
        if (watcher.joinable()) watcher.join();
        for (auto& handler : gone) handler();
        if (daemon) MHD_stop_daemon(daemon);
        daemon = nullptr;
    }
};

namespace {

// The library takes plain functions; these pass the call on to the Impl that listen() registered
// as their argument.
MHD_Result onRequest(void* server, MHD_Connection* connection, const char* url, const char* method,
                     const char* version, const char* upload, std::size_t* uploadSize,
                     void** requestContext) {
    return static_cast<Server::Impl*>(server)->onRequest(connection, url, method, version, upload,
                                                         uploadSize, requestContext);
}

void onCompleted(void* server, MHD_Connection*, void** requestContext, MHD_RequestTerminationCode) {
    static_cast<Server::Impl*>(server)->onCompleted(requestContext);
}

// The record belongs to the connection and is shared by the requests that follow one another on
// it.
void onConnection(void*, MHD_Connection* connection, void** context,
                  MHD_ConnectionNotificationCode code) {
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* record = new ConnectionRecord;
        const MHD_ConnectionInfo* fd =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        record->fd = fd ? fd->connect_fd : platform::kNoSocket;
        detail::endpointsOf(record->fd, record->local, record->peer);
        *context = record;
    } else {
        delete static_cast<ConnectionRecord*>(*context);
        *context = nullptr;
    }
}

// Called with the raw target before the head is parsed; kept for the request.
void* onTarget(void*, const char* uri, MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info && info->socket_context)
        static_cast<ConnectionRecord*>(info->socket_context)->target = uri;
    // The library uses this return value as the first request context, and onRequest takes null
    // there as the sign of a new request.
    return nullptr;
}

}  // namespace

Server::Server(Handlers handlers, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handlers), std::move(options))) {}

Server::~Server() { impl_->shutDown(); }

// May be called again after a failure, since daemon is set only by a successful start.
Endpoint Server::listen(const std::string& host, int port) {
    Impl& s = *impl_;
    if (s.daemon) throw std::logic_error("the server listens already");
    Endpoint bound;
    const platform::Socket fd = detail::bindListening(host, port, bound);
    const Limits& limits = s.options.limits;
    // The library counts whole seconds of inactivity and takes zero as no limit, so the value is
    // rounded up and kept at one or more: 1500 ms gives 2, and 0 gives 1.
    const auto idleSeconds = static_cast<unsigned>(std::max<long long>(
        1, std::chrono::ceil<std::chrono::seconds>(limits.requestDeadline).count()));
    std::vector<MHD_OptionItem> items = {
        {MHD_OPTION_LISTEN_SOCKET, static_cast<intptr_t>(fd), nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(limits.maxConnections), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(idleSeconds), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits.connectionMemory),
         nullptr},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&onCompleted), &s},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&onConnection), &s},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&onTarget), &s},
        {MHD_OPTION_STRICT_FOR_CLIENT, 1, nullptr},
    };
    if (limits.maxConnectionsPerPeer > 0)
        items.push_back({MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                         static_cast<intptr_t>(limits.maxConnectionsPerPeer), nullptr});
    // One internal thread serves the connections, so a handler that blocks holds up the others;
    // suspending needs its own flag.
    unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
    const TlsMaterial& tls = s.options.tls;
    if (tls.enabled()) {
        flags |= MHD_USE_TLS;
        // The library gets pointers into the strings of the options, which live until after the
        // daemon has stopped.
        items.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tls.key.c_str())});
        items.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tls.certificate.c_str())});
        if (!tls.trust.empty())
            items.push_back({MHD_OPTION_HTTPS_MEM_TRUST, 0, const_cast<char*>(tls.trust.c_str())});
        if (!tls.priorities.empty())
            items.push_back(
                {MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(tls.priorities.c_str())});
    }
    items.push_back({MHD_OPTION_END, 0, nullptr});
    // The library closes the listening socket when it stops, or here when it cannot start.
    s.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &velmora::httpserver::onRequest, &s,
                                MHD_OPTION_ARRAY, items.data(), MHD_OPTION_END);
    if (!s.daemon) {
        platform::closeSocket(fd);
        throw std::runtime_error(tls.enabled() ? "libmicrohttpd could not start with this TLS"
                                               : "libmicrohttpd could not start");
    }
    // Started only once the daemon runs, so a failed start leaves no thread behind to join.
    s.watcher = std::thread([&s] { s.watch(); });
    return bound;
}

// Only waits: the connections are served by the library's thread from listen() on. After a stop()
// it returns at once, even if stop() came first.
void Server::run() {
    std::unique_lock lock(impl_->stopLock);
    impl_->stopped.wait(lock, [this] { return impl_->stopAsked; });
}

// Wakes run() and nothing more; the daemon goes on serving until the destructor shuts it down.
void Server::stop() {
    {
        std::lock_guard guard(impl_->stopLock);
        impl_->stopAsked = true;
    }
    impl_->stopped.notify_all();
}

}  // namespace velmora::httpserver
