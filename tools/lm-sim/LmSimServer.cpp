/*
 * Turns parsed HTTP requests into calls on a LocalModuleSim and its replies into HTTP responses.
 * simHandlers builds two callbacks: one finds the module for the address a connection arrived at
 * and passes the request to route, at once or after the module's busy delay; the other logs one
 * line per answer. route settles path, method and body length before it touches the module, so a
 * request refused there changes no state. The state lives in the module, which must outlive the
 * handlers and their late answers.
 */
#include "LmSimServer.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace velmora::lmsim {

// The server refuses a larger body before the simulator sees it.
static_assert(httpserver::Limits{}.maxBodyBytes == kMaxBodyBytes);

namespace {

constexpr char kApiStatus[] = "/api/v2/status";
constexpr char kApiInit[] = "/api/v2/init";
constexpr char kAdminState[] = "/sim/state";
constexpr char kPlainText[] = "text/plain; charset=utf-8";

// Printable ASCII as it is, everything else as \xHH, cut at a bounded length.
std::string printable(std::string_view text, std::size_t limit = 200) {
    // Space and backslash are escaped too, so a value cannot split the space-separated log line
    // and an escape cannot be taken for literal text: "a b" becomes a\x20b. The limit counts input
    // bytes, each giving up to four characters.
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c > 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        }
    }
    if (text.size() > limit) out += "...";
    return out.empty() ? "-" : out;
}

Response fromReply(const Reply& reply) {
    Response response{reply.status, "application/json", reply.body, {}, false};
    if (reply.challenge)
        response.headers.emplace_back("WWW-Authenticate",
                                      R"(Basic realm="velmora-lm-sim", charset="UTF-8")");
    return response;
}

Response plain(int status, std::string text) {
    return Response{status, kPlainText, std::move(text), {}, false};
}

// Changes A to Z alone, whatever the locale: enough to compare host names and origins regardless
// of case.
std::string lowered(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Why a request for the state comes from elsewhere than this machine's own tools; empty when
// it does not. A page in a browser may post here (a text/plain form needs no preflight), and
// a name of its own may resolve to this address (DNS rebinding): the browser then sends that
// name as Host, or its page's origin as Origin.
std::string foreignReason(const Request& request) {
    const std::string own = request.local.hostPort();
    std::vector<std::string> names{own};
    if (request.local.loopback) names.push_back("localhost:" + std::to_string(request.local.port));
    if (request.local.port == 80)
        for (std::size_t i = 0, n = names.size(); i < n; ++i)
            names.push_back(names[i].substr(0, names[i].rfind(':')));
    auto known = [&names](const std::string& value, const std::string& prefix) {
        const std::string given = lowered(value);
        return std::any_of(names.begin(), names.end(),
                           [&](const std::string& name) { return given == prefix + name; });
    };
    if (const std::string* host = request.header("Host"); host && !known(*host, ""))
        return "the state answers requests addressed to http://" + own +
               " only (this one named another host)\n";
    // An absent header passes, as command-line tools commonly send no Origin. One that is present
    // must match in full, so "null" or an https origin is refused.
    if (const std::string* origin = request.header("Origin"); origin && !known(*origin, "http://"))
        return "the state answers pages of http://" + own +
               " only (this request came from another origin)\n";
    return {};
}

std::string_view trimWhiteSpace(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const std::size_t start = text.find_first_not_of(blanks);
    // For a text of blanks alone, substr would throw with npos as its start.
    if (start == std::string_view::npos) return {};
    return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

// The peer's address is checked first, then the names in the headers, and the body last, so a
// refused request switches nothing. GET and HEAD skip the switch and share the final answer with
// POST.
Response adminState(LocalModuleSim& sim, const Request& request) {
    if (!request.peer.loopback)
        return plain(403, "the state can be changed from this machine only\n");
    if (std::string reason = foreignReason(request); !reason.empty())
        return plain(403, std::move(reason));
    if (request.method == "POST") {
        const std::optional<State> state = parseState(trimWhiteSpace(request.body));
        if (!state) {
            std::string known;
            for (State s : kAllStates) known += std::string(" ") + stateName(s);
            return plain(400, "the body must name a state, one of:" + known + "\n");
        }
        sim.setState(*state);
    }
    // Read back from the module, not echoed from the body, so the answer is its state by now.
    return plain(200, std::string(stateName(sim.state())) + "\n");
}

bool isApiPath(std::string_view path) { return path == kApiStatus || path == kApiInit; }

}  // namespace

Response route(LocalModuleSim& sim, const Request& request) {
    struct Route {
        const char* path;
        const char* allow;
    };
    static constexpr Route kRoutes[] = {
        {kApiStatus, "GET, HEAD"},
        {kApiInit, "POST"},
        {kAdminState, "GET, HEAD, POST"},
    };
    const Route* found = nullptr;
    for (const Route& r : kRoutes)
        if (request.path == r.path) found = &r;
    if (!found) return plain(404, "no such endpoint\n");

    const std::string_view allow = found->allow;
    const std::string& method = request.method;
    // The exact comparison is needed because the search finds substrings: an empty method or "EA"
    // would otherwise be found in "GET, HEAD".
    const bool allowed = (method == "GET" || method == "HEAD" || method == "POST") &&
                         allow.find(method) != std::string_view::npos;
    if (!allowed) {
        Response response = plain(405, "method not allowed\n");
        response.headers.emplace_back("Allow", found->allow);
        return response;
    }

    // Without a length the peer may still send a body that cannot be told from the next
    // request: refused, and the connection closed.
    if (method == "POST" && !request.hasContentLength) {
        Response response = plain(411, "a body needs a Content-Length\n");
        response.close = true;
        return response;
    }

    if (request.path == kApiStatus) return fromReply(sim.status());
    if (request.path == kApiInit) {
        const std::string* authorization = request.header("Authorization");
        return fromReply(sim.init(authorization ? *authorization : "", request.body));
    }
    // One path of kRoutes is left by now, the admin's. A new row there needs its own branch above,
    // or it would be answered as the state.
    return adminState(sim, request);
}

httpserver::Handlers simHandlers(ModuleAt moduleAt, LogSink log, bool nameModule) {
    httpserver::Handlers handlers;
    handlers.handle = [moduleAt = std::move(moduleAt)](const Request& request,
                                                       httpserver::Responder responder) {
        // A late answer keeps this raw pointer through the delay, so the module must not be
        // destroyed before then.
        LocalModuleSim* sim = moduleAt(request.local);
        if (!sim) return responder.send(plain(404, "no module at this address\n"));
        // The admin's switch answers at once, so that a busy module can be switched; the
        // late answer is made when the delay is over and so shows the state by then.
        const std::chrono::milliseconds delay =
            isApiPath(request.path) ? sim->busy() : std::chrono::milliseconds(0);
        // The delay goes by path alone, so a 405 on an API path is late as well; route looks at
        // the method when the timer fires.
        if (delay > std::chrono::milliseconds(0))
            return responder.sendAfter(delay,
                                       [sim](const Request& late) { return route(*sim, late); });
        responder.send(route(*sim, request));
    };
    handlers.answered = [log = std::move(log), nameModule](const Request& request,
                                                           const Response& response) {
        if (log) log(logLine(request, response, Clock::now(), nameModule));
    };
    return handlers;
}

httpserver::Handlers simHandlers(LocalModuleSim& sim, LogSink log) {
    return simHandlers([&sim](const httpserver::Endpoint&) { return &sim; }, std::move(log));
}

std::string logLine(const Request& request, const Response& response, Clock::time_point when,
                    bool nameModule) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    // 5000042 microseconds split into 5 seconds and 42, printed as .000042; without the padding it
    // would read as .42.
    const std::time_t seconds = static_cast<std::time_t>(us / 1000000);
    std::tm utc{};
    // Fills the caller's buffer, where gmtime would share a static one between threads.
    gmtime_r(&seconds, &utc);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<long long>(us % 1000000));
    const std::string peer = request.peer.host.empty() ? std::string("-") : request.peer.hostPort();
    // Method and path come from the client and go through printable, so a newline in them cannot
    // break the line in two.
    std::string line = std::string(stamp) + ' ' + printable(peer) + ' ' +
                       printable(request.method, 16) + ' ' + printable(request.path) + ' ' +
                       std::to_string(response.status) +
                       " request-body=" + std::to_string(request.body.size()) +
                       " answer-body=" + std::to_string(response.body.size());
    if (nameModule) line += " module=" + request.local.hostPort();
    return line;
}

}  // namespace velmora::lmsim
