/*
 * Plans a fleet of simulated modules from a seed and runs it on one server. planFleet draws the
 * whole plan without touching the network; Fleet's constructor then binds the modules one by one,
 * fills in their ports and creates a simulator for each that is not silent. Later at() leads from
 * the local address of a connection back to its simulator by arithmetic on consecutive addresses,
 * so plan_ and sims_ share their indexes and the plan's order must stay.
 */
#include "Fleet.h"

#include <arpa/inet.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <numeric>

namespace velmora::lmsim {

namespace {

// SplitMix64: the same sequence from the same seed on every machine and library, which the
// standard distributions do not promise.
class SplitMix {
  public:
    explicit SplitMix(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() {
        std::uint64_t x = (state_ += 0x9E3779B97F4A7C15ULL);
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
        return x ^ (x >> 31);
    }
    std::size_t below(std::size_t bound) { return static_cast<std::size_t>(next() % bound); }

  private:
    std::uint64_t state_;
};

std::vector<std::size_t> shuffled(std::size_t count, SplitMix& random) {
    std::vector<std::size_t> order(count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Fisher-Yates from the end: position i - 1 swaps with one of the first i, itself included, so
    // below() never gets a bound of 0 here.
    for (std::size_t i = count; i > 1; --i) std::swap(order[i - 1], order[random.below(i)]);
    return order;
}

// Ten digits whose check digit is right.
std::string taxpayerNumber(SplitMix& random) {
    static constexpr int kWeights[] = {2, 4, 10, 3, 5, 9, 4, 6, 8};
    std::string inn;
    int sum = 0;
    for (int weight : kWeights) {
        const int digit = static_cast<int>(random.below(10));
        inn.push_back(static_cast<char>('0' + digit));
        sum += weight * digit;
    }
    // For 123456789 the weighted sum is 279, 279 % 11 is 4 and the number ends in 4; a remainder
    // of 10 becomes 0.
    inn.push_back(static_cast<char>('0' + sum % 11 % 10));
    return inn;
}

constexpr std::int64_t kMaxSyncAgeMs = 48LL * 3600 * 1000;

}  // namespace

std::optional<std::uint32_t> parseLoopbackV4(const std::string& text) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
    const std::uint32_t value = ntohl(address.s_addr);
    if ((value >> 24) != 127) return std::nullopt;
    return value;
}

std::string v4Text(std::uint32_t address) {
    in_addr a{};
    a.s_addr = htonl(address);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// In a fresh plan the port is still 0, so the address is of use only after Fleet's constructor has
// bound the module.
std::string FleetModule::url() const {
    return "http://" + v4Text(address) + ':' + std::to_string(port);
}

std::vector<FleetModule> planFleet(const FleetOptions& options, std::optional<State> everyState,
                                   std::int64_t startMs) {
    const std::size_t count = options.count;
    const std::uint32_t base = parseLoopbackV4(options.base).value_or(0x7F010001);
    SplitMix random(options.seed);
    const std::vector<std::size_t> roles = shuffled(count, random);
    const std::vector<std::size_t> states = shuffled(count, random);
    auto share = [count](double percent) {
        return static_cast<std::size_t>(std::llround(static_cast<double>(count) * percent / 100));
    };
    const std::size_t silent = std::min(count, share(options.silentPercent));
    // Rounding can ask for too many: 50 % and 50 % of 3 modules give 2 and 2, so slow is cut to 1
    // and the loop over roles stays in range.
    const std::size_t slow = std::min(count - silent, share(options.slowPercent));

    std::vector<FleetModule> plan(count);
    for (std::size_t i = 0; i < count; ++i) {
        FleetModule& m = plan[i];
        m.address = base + static_cast<std::uint32_t>(i);
        // states is a permutation of the indexes, so the states' counts differ by one at most: 12
        // modules over five states give 3, 3, 2, 2 and 2.
        m.state = everyState ? *everyState : kAllStates[states[i] % std::size(kAllStates)];
        m.inn = taxpayerNumber(random);
        // Drawn even when the state does not use it, which keeps the draws in step: one seed gives
        // the same taxpayer numbers with and without a common state.
        const std::int64_t age = static_cast<std::int64_t>(random.next() % kMaxSyncAgeMs);
        if (m.state == State::Ready || m.state == State::SyncError)
            m.lastSyncMs = everyState ? startMs : startMs - age;
    }
    for (std::size_t k = 0; k < silent + slow; ++k)
        (k < silent ? plan[roles[k]].silent : plan[roles[k]].slow) = true;
    return plan;
}

std::string manifestLine(const FleetModule& module, const std::string& version) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    w.StartObject();
    w.Key("url");
    w.String(module.url().c_str());
    w.Key("state");
    w.String(stateName(module.state));
    w.Key("version");
    w.String(version.c_str());
    w.Key("inn");
    w.String(module.inn.c_str());
    w.Key("lastSync");
    if (module.lastSyncMs)
        w.Int64(*module.lastSyncMs);
    else
        w.Null();
    w.Key("slow");
    w.Bool(module.slow);
    w.Key("silent");
    w.Bool(module.silent);
    w.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

Fleet::Fleet(const FleetOptions& options, std::vector<FleetModule> plan, const SimOptions& common,
             int port, LoopServer& server)
    : plan_(std::move(plan)) {
    sims_.resize(plan_.size());
    for (std::size_t i = 0; i < plan_.size(); ++i) {
        FleetModule& m = plan_[i];
        const std::string host = v4Text(m.address);
        try {
            m.port = m.silent ? server.listenSilently(host, port) : server.listen(host, port);
        } catch (const std::system_error& e) {
            throw FleetBindError(e.code(), host + ':' + std::to_string(port));
        }
        if (m.silent) continue;
        SimOptions own = common;
        own.startState = m.state;
        own.inn = m.inn;
        own.lastSyncMs = m.lastSyncMs;
        if (m.slow) own.busy = options.slowDelay;
        sims_[i] = std::make_unique<LocalModuleSim>(std::move(own));
    }
}

LocalModuleSim* Fleet::at(const httpserver::Endpoint& local) {
    const std::optional<std::uint32_t> address = parseLoopbackV4(local.host);
    if (!address || plan_.empty()) return nullptr;
    // The subtraction is unsigned, so an address below the first one wraps to a huge index and
    // fails the range check.
    const std::uint32_t index = *address - plan_.front().address;
    if (index >= plan_.size() || plan_[index].port != local.port) return nullptr;
    return sims_[index].get();
}

void Fleet::stepAll() {
    for (auto& sim : sims_)
        if (sim) sim->nextState();
}

}  // namespace velmora::lmsim
