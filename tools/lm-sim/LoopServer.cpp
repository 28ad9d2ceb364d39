/*
 * Serves HTTP with libmicrohttpd from one thread: the loop accepts sockets, hands them to the
 * library and calls the request handler from the library's callbacks. A handler may answer at
 * once, or later from another thread or a timer; until then the connection is suspended, and the
 * answer resumes it and wakes the loop. Connection bookkeeping belongs to the loop's thread and
 * takes no lock, while answers and timers are shared under Link's lock. Add listeners before run,
 * and let run return before destroying the server.
 */
#include "LoopServer.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "Library.h"
#include "platform/Loop.h"

namespace velmora::lmsim {

using namespace httpserver;
using httpserver::detail::endpointOf;
namespace platform {
using namespace httpserver::platform;
using namespace lmsim::platform;
}  // namespace platform

namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Accepting from an address stops this long when the process runs out of descriptors,
// instead of spinning on a listening socket that stays readable.
constexpr milliseconds kAcceptPause{100};
// New connections taken per turn of the loop, so that the open ones are served meanwhile.
constexpr int kAcceptsPerTurn = 32;

}  // namespace

// What the server and the responders it handed out share; the lock guards every exchange's
// answer and the timers, which other threads reach through a responder.
struct Link {
    std::mutex lock;
    LoopServer::Impl* server = nullptr;  // null once the server has gone
};

struct LoopExchange;

// Keeps the exchange alive until its answer is due or cancelled. The multimap allows equal times,
// and its iterators survive the erasing of other entries, which LoopExchange::timer relies on.
struct Timer {
    std::shared_ptr<LoopExchange> exchange;
    std::function<Response(const Request&)> make;
};
using Timers = std::multimap<Steady::time_point, Timer>;

// One request, from its complete head to its answer.
struct LoopExchange : Responder::Exchange, std::enable_shared_from_this<LoopExchange> {
    // Reading while the body arrives, Handling once the handler is called, Done when an answer is
    // taken or the request ends. Without an answer yet it is Suspended, until send or an eviction
    // makes it Resumed. Resuming starts from Suspended alone, under the lock, so a connection is
    // not resumed twice.
    enum class Stage { Reading, Handling, Suspended, Resumed, Done };

    // Shared because a responder may outlive the server: send and sendAfter then find link->server
    // null and do nothing.
    std::shared_ptr<Link> link;
    Request request;
    // The rest under link->lock once the handler has the request.
    MHD_Connection* connection = nullptr;  // null once the request is over
    Stage stage = Stage::Reading;
    // Parked here by send until onRequest takes it out to queue it.
    std::optional<Response> response;
    bool evicted = false;   // made room for a new connection: answered 503
    bool answered = false;  // an answer went to the library
    std::function<void()> goneHandler;
    // Position in the server's timers; reset whenever that entry goes, since erasing through a
    // stale iterator is undefined.
    std::optional<Timers::iterator> timer;

    // Under link->lock: the handler to call once the lock is released, when no answer went.
    std::function<void()> takeGone() {
        // std::exchange empties the member, so the handler runs at most once. It is called without
        // the lock because it may use a responder, which takes the same non-recursive lock.
        if (answered) return {};
        return std::exchange(goneHandler, {});
    }

    void send(Response response) override;
    void sendAfter(milliseconds delay, std::function<Response(const Request&)> make) override;
    void whenGone(std::function<void()> gone) override;
};

// One connection, as the server keeps count of it.
struct Connection {
    // Reading also covers the idle time between two requests on a kept connection. Handling and
    // Answering are in neither queue, so such a connection is neither cut at the request deadline
    // nor chosen to make room.
    enum class Phase { Reading, Handling, Waiting, Answering };

    MHD_Connection* mhd = nullptr;
    platform::Socket fd = platform::kNoSocket;
    Endpoint peer, local;
    std::string target;  // of the request being read
    Phase phase = Phase::Reading;
    // When the current phase began. Entries join a queue at its end with the present monotonic
    // time, so each queue is sorted by this field.
    Steady::time_point since;
    bool cut = false;  // closed by the server, the library has yet to notice
    std::shared_ptr<LoopExchange> exchange;
    std::list<Connection*>* queue = nullptr;  // the reading or the waiting one, oldest first
    std::list<Connection*>::iterator queued;
};

struct LoopServer::Impl {
    Handlers handlers;
    Limits limits;
    std::shared_ptr<Link> link = std::make_shared<Link>();
    platform::Loop loop;
    MHD_Daemon* daemon = nullptr;

    struct Listener {
        platform::Socket fd = platform::kNoSocket;
        bool accepting = true;
        Steady::time_point pausedUntil{};
    };
    // A position here is also the index the loop reports for that listener, so both must be filled
    // in the same order.
    std::vector<Listener> listeners;
    // Bound sockets that the loop is never told of; held until the destructor closes them.
    std::vector<platform::Socket> silentListeners;
    std::atomic<bool> stopping{false};

    // Connections not cut, in all and per peer address.
    std::size_t live = 0;
    std::unordered_map<std::string, std::size_t> livePerPeer;
    std::list<Connection*> reading, waiting;
    Timers timers;  // under link->lock

    Impl(Handlers h, Limits l) : handlers(std::move(h)), limits(l) { link->server = this; }

    void wake() { loop.wake(); }

    // Null while no Connection is attached, so callers must allow for it.
    static Connection* connectionOf(MHD_Connection* connection) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<Connection*>(info->socket_context) : nullptr;
    }

    void enqueue(Connection& c, std::list<Connection*>* queue) {
        // Leaving the old queue first keeps a connection in one queue at most, with a valid stored
        // position.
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
        // Makes the count go down once: a cut or an eviction comes here first, the closing
        // notification again later.
        if (c.cut) return;
        c.cut = true;
        --live;
        const auto peer = livePerPeer.find(c.peer.host);
        // Entries at zero are removed, so the map does not grow with each address ever seen.
        if (peer != livePerPeer.end() && --peer->second == 0) livePerPeer.erase(peer);
    }

    // Closes the connection under the library, which notices on its next turn.
    void cut(Connection& c) {
        dequeue(c);
        // Counted off now, though the library holds the connection until it notices; its own limit
        // is set higher for that reason.
        forget(c);
        platform::cutSocket(c.fd);
    }

    // Ends the wait of a connection for its late answer: 503 now instead.
    bool evictWaiting(Connection& c) {
        std::function<void()> gone;
        // The lock spans the stage check and the resume, or a responder on another thread could
        // resume the same connection in between.
        std::unique_lock guard(link->lock);
        LoopExchange& ex = *c.exchange;
        if (ex.stage != LoopExchange::Stage::Suspended) return false;  // its answer is under way
        gone = ex.takeGone();
        // Makes onRequest answer 503 at the library's next call, and a later send or sendAfter do
        // nothing.
        ex.evicted = true;
        ex.stage = LoopExchange::Stage::Resumed;
        if (ex.timer) timers.erase(*ex.timer);
        ex.timer.reset();
        MHD_resume_connection(ex.connection);
        dequeue(c);
        forget(c);
        guard.unlock();
        if (gone) gone();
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
        // With three connections from one address and one from another, the first pass looks at
        // the three alone. The second takes any address and matters when those three are being
        // answered.
        for (int pass = 0; pass < 2; ++pass) {
            auto mine = [&](const Connection* c) { return pass == 1 || c->peer.host == busiest; };
            const auto reader = std::find_if(reading.begin(), reading.end(), mine);
            Connection* waiter = nullptr;
            {
                // Responders on other threads change the stage, hence the lock. The pointer
                // outlasts it because connections are deleted on the loop's thread, but the stage
                // may change, so evictWaiting checks it again.
                std::lock_guard guard(link->lock);
                for (Connection* c : waiting) {
                    if (mine(c) && c->exchange->stage == LoopExchange::Stage::Suspended) {
                        waiter = c;
                        break;
                    }
                }
            }
            // The one that has waited longer goes, the reader on a tie: a reader since second 3 is
            // cut before a waiter since second 5.
            if (reader != reading.end() && (!waiter || (*reader)->since <= waiter->since)) {
                cut(**reader);
                return true;
            }
            if (waiter && evictWaiting(*waiter)) return true;
        }
        return false;
    }

    // The listeners of one turn share the budget: 32 connections taken from one leave none for the
    // next until the following turn.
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
            // When nothing can give way, the newcomer is closed without an HTTP answer and the
            // next one is tried.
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
        // Stops at the first connection still in time, as those behind it are younger. With a
        // deadline of 10 s, at second 11 one from second 0 is cut and one from second 3 sets the
        // next wake-up at 13.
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
        // Due timers are moved out under the lock and run after it, because make is the handler's
        // code and send takes the lock itself.
        std::vector<Timer> due;
        {
            std::lock_guard guard(link->lock);
            while (!timers.empty() && timers.begin()->first <= now) {
                Timer timer = std::move(timers.begin()->second);
                timers.erase(timers.begin());
                // The entry is gone, so send must not find a position to erase.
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
            // Has no effect when the request was answered or ended while make ran.
            Responder(timer.exchange).send(std::move(response));
        }
        MHD_UNSIGNED_LONG_LONG libraryWait = 0;
        if (MHD_get_timeout(daemon, &libraryWait) == MHD_YES)
            next = std::min(
                next, now + milliseconds(std::min<MHD_UNSIGNED_LONG_LONG>(libraryWait, 60'000)));
        // These sends may have resumed connections, which the library should serve now and not
        // after a sleep.
        if (!due.empty()) return 0;
        if (next == Steady::time_point::max()) return -1;
        // Rounded up: with 0.4 ms left, a wait of 0 would make the loop spin until the deadline.
        // One already past gives 0.
        const auto wait = std::chrono::ceil<milliseconds>(next - Steady::now()).count();
        return static_cast<int>(std::clamp<long long>(wait, 0, 60'000));
    }

    // Call without the lock, which it takes itself. The request is marked answered before the
    // library gets the response, so its completion does not run the gone handler. A result of
    // MHD_NO makes the library close the connection.
    MHD_Result queue(Connection* c, LoopExchange& ex, const Response& response) {
        {
            std::lock_guard guard(link->lock);
            ex.answered = true;
            ex.goneHandler = {};
        }
        const MHD_Result queued = detail::queueResponse(ex.connection, response);
        if (c && !c->cut) enter(*c, Connection::Phase::Answering);
        if (queued == MHD_YES && handlers.answered) handlers.answered(ex.request, response);
        return queued;
    }

    // The library calls this several times per request: first with the head, while the context is
    // null, then for each piece of the body, then with an empty upload at its end, and again after
    // a suspended connection is resumed.
    MHD_Result onRequest(MHD_Connection* connection, const char* url, const char* method,
                         const char* version, const char* upload, std::size_t* uploadSize,
                         void** requestContext) {
        Connection* c = connectionOf(connection);
        auto* held = static_cast<std::shared_ptr<LoopExchange>*>(*requestContext);
        if (!held) {
            auto ex = std::make_shared<LoopExchange>();
            ex->link = link;
            ex->connection = connection;
            ex->request =
                detail::readHead(connection, url, method, version, c ? c->target : std::string());
            Request& r = ex->request;
            if (c) r.peer = c->peer, r.local = c->local;
            // The library holds just a void pointer, so its reference is a shared_ptr on the heap;
            // onCompleted deletes it.
            held = new std::shared_ptr<LoopExchange>(std::move(ex));
            *requestContext = held;
            // Refused on the head alone, without calling the handler.
            if (const int status = refusedStatus(r, detail::headBytes(connection), limits))
                return queue(c, **held, refusal(status));
            return MHD_YES;
        }
        LoopExchange& ex = **held;
        if (*uploadSize > 0) {
            std::string& body = ex.request.body;
            // Keeps what fits and drops the rest: with a limit of 65536 and 65000 bytes held, a
            // piece of 1000 adds 536. The body never exceeds the limit, so the subtraction cannot
            // wrap. Zeroing the size tells the library that the whole piece was consumed.
            body.append(upload, std::min(*uploadSize, limits.maxBodyBytes - body.size()));
            *uploadSize = 0;
            return MHD_YES;
        }
        // True once per request; the call after a resume goes straight to the answer.
        if (ex.stage == LoopExchange::Stage::Reading) {
            {
                std::lock_guard guard(link->lock);
                ex.stage = LoopExchange::Stage::Handling;
            }
            if (c) {
                c->exchange = *held;
                if (!c->cut) enter(*c, Connection::Phase::Handling);
            }
            try {
                // The handler may send before it returns: during Handling, send stores the answer
                // and resumes nothing.
                handlers.handle(ex.request, Responder(*held));
            } catch (...) {
                // As for a late answer: the client gets a 500 and the loop goes on.
                Responder(*held).send(refusal(500));
            }
        }
        std::optional<Response> response;
        {
            // Looking for an answer and suspending are one step under the lock. Otherwise a send
            // from another thread could fall between them, see Handling and not resume, leaving
            // the connection suspended with its answer already there.
            std::lock_guard guard(link->lock);
            if (ex.evicted) {
                response = refusal(503);
            } else if (ex.response) {
                response = std::move(ex.response);
                ex.response.reset();
            } else {
                ex.stage = LoopExchange::Stage::Suspended;
                MHD_suspend_connection(connection);
            }
            if (response) ex.stage = LoopExchange::Stage::Done;
        }
        if (response) return queue(c, ex, *response);
        // The lock is free again, so the request may already be resumed when its connection joins
        // the waiting queue; those who walk the queue therefore check the stage.
        if (c && !c->cut) enter(*c, Connection::Phase::Waiting);
        return MHD_YES;
    }

    void onCompleted(MHD_Connection* connection, void** requestContext) {
        auto* held = static_cast<std::shared_ptr<LoopExchange>*>(*requestContext);
        // A request that ended before onRequest saw it has no exchange.
        if (!held) return;
        std::function<void()> gone;
        {
            std::lock_guard guard(link->lock);
            LoopExchange& ex = **held;
            gone = ex.takeGone();
            // From here on a responder finds Done and leaves the connection alone, which the
            // library may free.
            ex.connection = nullptr;
            ex.stage = LoopExchange::Stage::Done;
            if (ex.timer) timers.erase(*ex.timer);
            ex.timer.reset();
        }
        // Drops the library's reference; responders held elsewhere keep the exchange alive.
        delete held;
        *requestContext = nullptr;
        if (gone) gone();
        if (Connection* c = connectionOf(connection)) {
            c->exchange.reset();
            c->target.clear();
            // A kept connection waits for its next request under a new deadline.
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
            // Asked per connection, since a listener on a wildcard address does not tell which
            // local address the client reached.
            if (getsockname(c->fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
                c->local = endpointOf(address);
            // getsockname has overwritten it with the size of its result.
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
            // Leaves the queue even when an answer has already resumed it, or the loop would not
            // end.
            dequeue(c);
            LoopExchange& ex = *c.exchange;
            if (ex.stage != LoopExchange::Stage::Suspended) continue;
            ex.evicted = true;
            ex.stage = LoopExchange::Stage::Resumed;
            MHD_resume_connection(ex.connection);
        }
        // Exchanges may outlive these entries, so their positions are cleared first.
        for (auto& [at, timer] : timers) timer.exchange->timer.reset();
        timers.clear();
    }
};

namespace {

// The library takes plain functions and hands back the pointer registered with them, here the
// Impl.
MHD_Result onRequest(void* server, MHD_Connection* connection, const char* url, const char* method,
                     const char* version, const char* upload, std::size_t* uploadSize,
                     void** requestContext) {
    return static_cast<LoopServer::Impl*>(server)->onRequest(connection, url, method, version,
                                                             upload, uploadSize, requestContext);
}

void onCompleted(void* server, MHD_Connection* connection, void** requestContext,
                 MHD_RequestTerminationCode) {
    static_cast<LoopServer::Impl*>(server)->onCompleted(connection, requestContext);
}

void onConnection(void* server, MHD_Connection* connection, void** context,
                  MHD_ConnectionNotificationCode code) {
    static_cast<LoopServer::Impl*>(server)->onConnection(connection, context, code);
}

// Called with the raw target before the head is parsed; kept for the request.
void* onTarget(void*, const char* uri, MHD_Connection* connection) {
    if (Connection* c = LoopServer::Impl::connectionOf(connection)) c->target = uri;
    // The library makes this the request's initial context, and onRequest knows a new request by
    // its being null.
    return nullptr;
}

}  // namespace

void LoopExchange::send(Response response) {
    LoopExchange& ex = *this;
    std::lock_guard guard(ex.link->lock);
    LoopServer::Impl* server = ex.link->server;
    // The first answer wins; later ones are dropped. The destructor clears the server pointer
    // under the same lock, so it stays valid until the guard goes.
    if (!server || ex.response || ex.evicted || ex.stage == LoopExchange::Stage::Done ||
        ex.stage == LoopExchange::Stage::Resumed)
        return;
    ex.response = std::move(response);
    // An answer now cancels a late one still pending.
    if (ex.timer) server->timers.erase(*ex.timer);
    ex.timer.reset();
    if (ex.stage == LoopExchange::Stage::Suspended) {
        ex.stage = LoopExchange::Stage::Resumed;
        MHD_resume_connection(ex.connection);
        // The loop may be asleep on its own thread and has to turn for the library to serve the
        // resumed connection.
        server->wake();
    }
}

void LoopExchange::sendAfter(milliseconds delay, std::function<Response(const Request&)> make) {
    LoopExchange& ex = *this;
    std::lock_guard guard(ex.link->lock);
    LoopServer::Impl* server = ex.link->server;
    if (!server || ex.response || ex.evicted || ex.stage == LoopExchange::Stage::Done) return;
    // A second call replaces the first delay.
    if (ex.timer) server->timers.erase(*ex.timer);
    ex.timer =
        server->timers.emplace(Steady::now() + delay, Timer{shared_from_this(), std::move(make)});
    // The loop may have planned a longer sleep: a delay of 200 ms must cut short a wait of 60 s.
    server->wake();
}

void LoopExchange::whenGone(std::function<void()> gone) {
    {
        std::lock_guard guard(link->lock);
        if (answered) return;
        if (stage != Stage::Done) {
            goneHandler = std::move(gone);
            return;
        }
    }
    // Reached when the request is already Done with no answer marked; called after the lock is
    // released.
    gone();
}

LoopServer::LoopServer(Handlers handlers, Limits limits)
    : impl_(std::make_unique<Impl>(std::move(handlers), limits)) {
    Impl& s = *impl_;
    // Room for connections that were cut and that the library has yet to close.
    const auto libraryCap = static_cast<unsigned>(std::min<std::size_t>(
        limits.maxConnections * 2 + kAcceptsPerTurn, std::numeric_limits<unsigned>::max() / 2));
    // The library counts whole seconds and takes 0 as no timeout. Rounding up, 2500 ms to 3, lets
    // the server's own deadline come first.
    const auto idleSeconds = static_cast<unsigned>(std::max<long long>(
        1, std::chrono::ceil<std::chrono::seconds>(limits.requestDeadline).count()));
    // The library gets no listening socket, as acceptFrom supplies the connections, and no thread
    // of its own, so its callbacks run where the loop runs it. With maxConnections at 100 its cap
    // is 2 * 100 + 32 = 232.
    s.daemon = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr,
        &velmora::lmsim::onRequest, &s, MHD_OPTION_CONNECTION_LIMIT, libraryCap,
        MHD_OPTION_CONNECTION_TIMEOUT, idleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        limits.connectionMemory, MHD_OPTION_NOTIFY_COMPLETED, &velmora::lmsim::onCompleted, &s,
        MHD_OPTION_NOTIFY_CONNECTION, &velmora::lmsim::onConnection, &s,
        MHD_OPTION_URI_LOG_CALLBACK, &onTarget, &s, MHD_OPTION_STRICT_FOR_CLIENT, 1,
        MHD_OPTION_END);
    if (!s.daemon) throw std::runtime_error("libmicrohttpd could not start");
    try {
        s.loop.attach(s.daemon);
    } catch (...) {
        // The destructor does not run when the constructor throws, so the daemon is stopped here.
        MHD_stop_daemon(s.daemon);
        throw;
    }
}

LoopServer::~LoopServer() {
    Impl& s = *impl_;
    // The order matters: the library must not be stopped with connections suspended, and stopping
    // it calls back into Impl, so the link is cleared afterwards.
    s.resumeAll();
    MHD_stop_daemon(s.daemon);
    {
        std::lock_guard guard(s.link->lock);
        s.link->server = nullptr;
    }
    for (const Impl::Listener& listener : s.listeners) platform::closeSocket(listener.fd);
    for (platform::Socket fd : s.silentListeners) platform::closeSocket(fd);
}

// Takes no lock on the listeners, so it must not run beside the loop. Returns the port bound,
// which matters when port 0 leaves the choice to the system.
int LoopServer::listen(const std::string& host, int port) {
    Impl& s = *impl_;
    Endpoint bound;
    const platform::Socket fd = detail::bindListening(host, port, bound);
    try {
        // Registered before it is listed, so a failure leaves no entry behind and the indexes stay
        // equal.
        s.loop.addListener(fd);
    } catch (...) {
        platform::closeSocket(fd);
        throw;
    }
    s.listeners.push_back({fd, true, {}});
    return bound.port;
}

int LoopServer::listenSilently(const std::string& host, int port) {
    Endpoint bound;
    impl_->silentListeners.push_back(detail::bindListening(host, port, bound));
    return bound.port;
}

void LoopServer::run() {
    Impl& s = *impl_;
    while (!s.stopping) {
        int budget = kAcceptsPerTurn;
        // housekeeping runs first, as its result is how long this turn may sleep.
        s.loop.turn(s.housekeeping(), [&](std::size_t listener) {
            if (s.listeners[listener].accepting) s.acceptFrom(listener, budget);
        });
    }
    // Resumed connections need one more run of the library to get their 503.
    s.resumeAll();
    s.loop.runLibrary();
}

void LoopServer::stop() {
    // The flag comes before the wake: the other way round, the loop could wake, find it unset and
    // sleep again.
    impl_->stopping = true;
    impl_->wake();
}

}  // namespace velmora::lmsim
