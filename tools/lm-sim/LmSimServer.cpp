#include "LmSimServer.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cstdio>
#include <ctime>

namespace velmora::lmsim {

namespace {

// Printable ASCII as it is, everything else as \xHH, cut at a bounded length.
std::string printable(std::string_view text, std::size_t limit = 200) {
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

const char* errorText(int status) {
    switch (status) {
        case 400:
            return "bad request";
        case 404:
            return "no such endpoint";
        case 413:
            return "request too large";
        case 414:
            return "request line too long";
        default:
            return "request refused";
    }
}

void send(httplib::Response& response, const Reply& reply) {
    response.status = reply.status;
    if (reply.challenge)
        response.set_header("WWW-Authenticate", R"(Basic realm="velmora-lm-sim", charset="UTF-8")");
    response.set_content(reply.body, "application/json");
}

}  // namespace

std::string logLine(const httplib::Request& request, const httplib::Response& response,
                    Clock::time_point when) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(us / 1000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<long long>(us % 1000000));
    std::string peer = request.remote_addr.empty()
                           ? std::string("-")
                           : request.remote_addr + ':' + std::to_string(request.remote_port);
    return std::string(stamp) + ' ' + printable(peer) + ' ' + printable(request.method, 16) + ' ' +
           printable(request.path) + ' ' + std::to_string(response.status) + ' ' +
           std::to_string(request.body.size());
}

void configureServer(httplib::Server& server, LocalModuleSim& sim, LogSink log) {
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_payload_max_length(kMaxBodyBytes);
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    server.set_keep_alive_timeout(5);

    // Only a body of declared length is read: cpp-httplib would take a chunked body, or one
    // that runs until the connection closes, without any limit.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        const bool bodyExpected = req.method == "POST" || req.method == "PUT" ||
                                  req.method == "PATCH" || req.method == "DELETE" ||
                                  req.method == "PRI";
        if (req.has_header("Transfer-Encoding") ||
            (bodyExpected && !req.has_header("Content-Length"))) {
            res.status = 411;
            res.set_header("Connection", "close");
            res.set_content(R"({"error":"a body needs a Content-Length"})", "application/json");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    server.Get("/api/v2/status", [&sim](const httplib::Request&, httplib::Response& res) {
        send(res, sim.status());
    });
    server.Post("/api/v2/init", [&sim](const httplib::Request& req, httplib::Response& res) {
        const std::string authorization =
            req.has_header("Authorization") ? req.get_header_value("Authorization") : "";
        send(res, sim.init(authorization, req.body));
    });

    // Every other answer of 400 and above gets a short JSON reason unless it has one.
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            res.set_content(std::string(R"({"error":")") + errorText(res.status) + "\"}",
                            "application/json");
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            res.status = 500;
            res.set_content(R"({"error":"internal error"})", "application/json");
        });
    server.set_logger(
        [log = std::move(log)](const httplib::Request& req, const httplib::Response& res) {
            if (log) log(logLine(req, res, Clock::now()));
        });
}

}  // namespace velmora::lmsim
