#pragma once

#include <functional>
#include <string>

#include "HttpServer.h"
#include "LmSim.h"

namespace velmora::lmsim {

using LogSink = std::function<void(const std::string& line)>;

// The simulator's endpoints:
//   GET|HEAD /api/v2/status, POST /api/v2/init: the Local Module, answered late when busy;
//   GET|HEAD|POST /sim/state: the admin's view and switch of the state, loopback peers only.
// Unknown paths get 404 and known ones with another method 405, both in plain text.
HttpResponse route(LocalModuleSim& sim, const HttpRequest& request);

// Handlers that route to the simulator and log one line per answer to the sink.
ServerHandlers simHandlers(LocalModuleSim& sim, LogSink log);

// "<UTC time with microseconds> <peer> <method> <path> <status> request-body=<bytes>
// answer-body=<bytes>": no header and no body of the request, so no credential or token
// can reach the log.
std::string logLine(const HttpRequest& request, const HttpResponse& response,
                    Clock::time_point when);

}  // namespace velmora::lmsim
