#pragma once

#include <memory>
#include <string>

#include "HttpServer.h"

// The simulator's own server: many listening addresses (a fleet's modules) and silent ones,
// on one thread of its own around the library, Linux only like the simulator.
//
// The loop accepts and enforces the limits itself. A new connection always finds a slot: at
// the cap, the connection that has waited longest for its request is closed; when every
// connection waits for a late answer, the oldest waiting one of the peer address that holds
// the most connections gets 503 instead, so that one peer's flood cannot starve another's
// requests. A whole request must arrive within Limits::requestDeadline.
namespace velmora::lmsim {

class LoopServer {
  public:
    explicit LoopServer(httpserver::Handlers handlers, httpserver::Limits limits = {});
    ~LoopServer();
    LoopServer(const LoopServer&) = delete;
    LoopServer& operator=(const LoopServer&) = delete;

    // Binds and listens, before run(); any number of addresses. Port 0 picks a free one.
    // Returns the bound port; throws as httpserver::Server::listen does.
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

}  // namespace velmora::lmsim
