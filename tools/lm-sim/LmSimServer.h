#pragma once

#include <functional>
#include <string>

#include "LmSim.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace velmora::lmsim {

using LogSink = std::function<void(const std::string& line)>;

// Routes GET /api/v2/status and POST /api/v2/init to the simulator, bounds request sizes
// and time-outs, and reports one line per answered request to the sink. The server's
// socket gets SO_REUSEADDR only: with SO_REUSEPORT a second simulator could share the port.
void configureServer(httplib::Server& server, LocalModuleSim& sim, LogSink log);

// "<UTC time with microseconds> <peer> <method> <path> <status> <body bytes>": no header
// and no body of the request, so no credential or token can reach the log.
std::string logLine(const httplib::Request& request, const httplib::Response& response,
                    Clock::time_point when);

}  // namespace velmora::lmsim
