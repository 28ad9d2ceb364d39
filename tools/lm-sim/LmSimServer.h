#pragma once

#include <functional>
#include <string>

#include "HttpServer.h"
#include "LmSim.h"

namespace velmora::lmsim {

using httpserver::Request;
using httpserver::Response;
using LogSink = std::function<void(const std::string& line)>;

// The simulator's endpoints:
//   GET|HEAD /api/v2/status, POST /api/v2/init: the Local Module, answered late when busy;
//   GET|HEAD|POST /sim/state: the admin's view and switch of the state, for loopback peers
//   whose request is addressed to this simulator (no Host or Origin of another name).
// Unknown paths get 404 and known ones with another method 405, both in plain text.
Response route(LocalModuleSim& sim, const Request& request);

// The module that answers at a local address; nullptr when none does.
using ModuleAt = std::function<LocalModuleSim*(const httpserver::Endpoint& local)>;

// Handlers that route to the module a connection arrived at and log one line per answer to
// the sink; `nameModule` adds the module's address to each line (for a fleet).
httpserver::Handlers simHandlers(ModuleAt moduleAt, LogSink log, bool nameModule = false);
// The same for one module at every address.
httpserver::Handlers simHandlers(LocalModuleSim& sim, LogSink log);

// "<UTC time with microseconds> <peer> <method> <path> <status> request-body=<bytes>
// answer-body=<bytes>[ module=<address>]": no header and no body of the request, so no
// credential or token can reach the log.
std::string logLine(const Request& request, const Response& response, Clock::time_point when,
                    bool nameModule = false);

}  // namespace velmora::lmsim
