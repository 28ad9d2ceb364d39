#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// The Local Module simulator's request handling, free of any HTTP library so that tests
// drive it directly and the server in LmSimServer only forwards to it.
namespace velmora::lmsim {

using Clock = std::chrono::system_clock;

// A 10-digit taxpayer number whose check digit is right; obviously a demo value.
inline constexpr char kDefaultInn[] = "1234567894";
inline constexpr char kSimVersion[] = "1.0.0-sim";
inline constexpr std::size_t kMaxBodyBytes = 64 * 1024;

// A token that the simulated trading system refuses unless --refuse-token names another.
inline constexpr char kDefaultRefusedToken[] = "refused-token";

// In the order that SIGUSR1 steps through.
enum class State { NotConfigured, Initialization, Ready, SyncError, Failure };
inline constexpr State kAllStates[] = {State::NotConfigured, State::Initialization, State::Ready,
                                       State::SyncError, State::Failure};
const char* stateName(State state);
std::optional<State> parseState(std::string_view name);

struct SimOptions {
    std::string profile;
    std::string password;
    std::string inn = kDefaultInn;
    std::string version = kSimVersion;
    State startState = State::NotConfigured;
    std::string refusedToken = kDefaultRefusedToken;
    std::chrono::milliseconds initDuration{5000};
    // How late the module answers its two endpoints.
    std::chrono::milliseconds busy{0};
    // The last synchronisation of a module that starts ready or in sync_error (milliseconds
    // since 1970); empty: the start.
    std::optional<std::int64_t> lastSyncMs;
    // Empty: the system clock. Tests pass their own to step past the initialisation.
    std::function<Clock::time_point()> now;
};

struct Reply {
    int status = 200;        // sent with its standard reason phrase
    std::string body;        // JSON
    bool challenge = false;  // a 401 that should carry WWW-Authenticate
};

class LocalModuleSim {
  public:
    explicit LocalModuleSim(SimOptions options);

    // GET /api/v2/status
    Reply status();
    // POST /api/v2/init: the Authorization header's value (empty when absent) and the body.
    Reply init(std::string_view authorization, std::string_view body);

    State state();
    // Nothing until the module has synchronised once.
    std::optional<std::int64_t> lastSyncMs();
    std::chrono::milliseconds busy() const { return options_.busy; }

    // The admin's switch. Initialization starts an initialisation as POST /api/v2/init does;
    // Ready counts as a synchronisation now; NotConfigured forgets the last one.
    void setState(State state);
    // The state after the current one in kAllStates, wrapping round; returns it.
    State nextState();

  private:
    Clock::time_point now() const;
    void advance(Clock::time_point now);             // lock held
    void enter(State state, Clock::time_point now);  // lock held

    SimOptions options_;
    std::string expectedCredentials_;  // "profile:password"
    std::mutex lock_;
    State state_ = State::NotConfigured;
    Clock::time_point readyAt_{};
    std::optional<std::int64_t> lastSyncMs_;
};

// Both taxpayer-number forms: 10 digits (one check digit) and 12 digits (two).
bool isValidInn(std::string_view inn);
// Strict RFC 4648 Base64 with padding; nothing for anything else.
std::optional<std::string> decodeBase64(std::string_view text);
// Compares without an early exit, so the time taken tells nothing of how much matched.
bool constantTimeEquals(std::string_view expected, std::string_view given);
// Text of that length drawn uniformly from the alphabet (libsodium's CSPRNG).
std::string randomText(std::size_t length, std::string_view alphabet);

struct ListenAddress {
    std::string host;
    int port = 0;
};
// "HOST:PORT" or "[V6]:PORT"; port 0..65535.
std::optional<ListenAddress> parseListen(std::string_view text);
bool isLoopbackHost(std::string_view host);

}  // namespace velmora::lmsim
