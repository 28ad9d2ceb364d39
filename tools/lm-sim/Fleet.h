#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "LmSim.h"
#include "LoopServer.h"

// Many simulated modules in one process, each at its own IPv4 loopback address (on Linux the
// whole of 127.0.0.0/8 is local), for the tests and benchmarks of tools that ask many.
namespace velmora::lmsim {

struct FleetOptions {
    std::size_t count = 0;  // 0: no fleet, one module
    std::string base = "127.1.0.1";
    double slowPercent = 0;
    double silentPercent = 0;
    std::chrono::milliseconds slowDelay{5000};
    std::uint64_t seed = 1;
    std::string hostsFile;     // the modules' URLs, one a line
    std::string manifestFile;  // JSON Lines: what each module answers
};

inline constexpr std::size_t kMaxFleet = 100'000;

struct FleetModule {
    std::uint32_t address = 0;  // IPv4, host order
    int port = 0;               // once bound
    State state = State::NotConfigured;
    std::string inn;
    std::optional<std::int64_t> lastSyncMs;  // for a state that has synchronised
    bool slow = false;                       // answers the slow delay late
    bool silent = false;                     // takes connections and never answers

    std::string url() const;
};

// Deterministic from the seed: which modules are silent and which slow (exact shares of the
// count, rounded), the states (spread evenly over the five unless `everyState` names one),
// the taxpayer numbers and how long before `startMs` each synchronised last.
std::vector<FleetModule> planFleet(const FleetOptions& options, std::optional<State> everyState,
                                   std::int64_t startMs);

// One line of the manifest, without its line break:
// {"url":...,"state":...,"version":...,"inn":...,"lastSync":N|null,"slow":B,"silent":B}
std::string manifestLine(const FleetModule& module, const std::string& version);

// An address of the fleet that could not be bound.
struct FleetBindError : std::system_error {
    FleetBindError(std::error_code code, std::string where)
        : std::system_error(code, where), address(std::move(where)) {}
    std::string address;  // "127.1.0.7:5995"
};

class Fleet {
  public:
    // Binds every module (silent ones into a backlog that is never accepted from) on the
    // server; throws FleetBindError, or std::runtime_error when the library cannot start.
    Fleet(const FleetOptions& options, std::vector<FleetModule> plan, const SimOptions& common,
          int port, LoopServer& server);

    // The module listening at that address; nullptr for none (or a silent one).
    LocalModuleSim* at(const httpserver::Endpoint& local);
    const std::vector<FleetModule>& modules() const { return plan_; }
    // SIGUSR1 for every module.
    void stepAll();

  private:
    std::vector<FleetModule> plan_;
    std::vector<std::unique_ptr<LocalModuleSim>> sims_;  // null for a silent module
};

// Parses an IPv4 dotted quad in 127.0.0.0/8; nothing otherwise.
std::optional<std::uint32_t> parseLoopbackV4(const std::string& text);
std::string v4Text(std::uint32_t address);

}  // namespace velmora::lmsim
