/*
 * Simulates a module that must be initialised with a token before it is ready, and renders its
 * answers as JSON replies. No timer drives it: the clock is read on each query, and advance()
 * first completes an initialisation whose time has passed, so the answer reflects the present.
 * State and last synchronisation time change together in enter() and advance(), which the public
 * methods reach with the lock held. init() checks credentials, size and token before it takes that
 * lock. The free functions at the end validate and decode text from outside, such as credentials
 * and listen addresses.
 */
#include "LmSim.h"

#include <arpa/inet.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace velmora::lmsim {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// The callback writes only the members; the enclosing braces come from here. The writer escapes
// quotes and control characters, so callers pass raw text.
std::string jsonObject(const std::function<void(Writer&)>& members) {
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    members(writer);
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// The explicit length matters: a string_view need not end in a NUL.
void putString(Writer& w, const char* name, std::string_view value) {
    w.Key(name);
    w.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
}

Reply error(int status, std::string_view message) {
    Reply reply;
    reply.status = status;
    reply.body = jsonObject([&](Writer& w) { putString(w, "error", message); });
    reply.challenge = status == 401;
    return reply;
}

std::int64_t toMs(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Folds ASCII letters only, independent of the locale; other bytes must match exactly.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// The credentials carried by "Basic <base64>", or nothing.
std::optional<std::string> basicCredentials(std::string_view authorization) {
    constexpr std::string_view scheme = "basic";
    if (!startsWithNoCase(authorization, scheme)) return std::nullopt;
    std::string_view rest = authorization.substr(scheme.size());
    // A blank must follow the scheme, so "Basicabc" and a lone "Basic" are both refused.
    if (rest.empty() || (rest.front() != ' ' && rest.front() != '\t')) return std::nullopt;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
    return decodeBase64(rest);
}

// The token of a valid body: a JSON object with a non-empty string "token".
std::optional<std::string> tokenOf(std::string_view body) {
    // RapidJSON takes a NUL byte for the end of its input and would ignore what follows.
    if (body.find('\0') != std::string_view::npos) return std::nullopt;
    rapidjson::Document doc;
    // Iterative: a body nested a million deep cannot overflow the stack.
    doc.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(body.data(),
                                                                                      body.size());
    // The object test must precede FindMember(), which is defined only for objects.
    if (doc.HasParseError() || !doc.IsObject()) return std::nullopt;
    auto token = doc.FindMember("token");
    if (token == doc.MemberEnd() || !token->value.IsString() || token->value.GetStringLength() == 0)
        return std::nullopt;
    return std::string(token->value.GetString(), token->value.GetStringLength());
}

}  // namespace

const char* stateName(State state) {
    switch (state) {
        case State::NotConfigured:
            return "not_configured";
        case State::Initialization:
            return "initialization";
        case State::Ready:
            return "ready";
        case State::SyncError:
            return "sync_error";
        case State::Failure:
            return "failure";
    }
    // Reached only by a value outside the enum. Without a default label, compilers can warn when a
    // new state lacks a case.
    return "failure";
}

// Searches the output of stateName(), so the two directions cannot drift apart. The match is
// case-sensitive.
std::optional<State> parseState(std::string_view name) {
    for (State state : kAllStates)
        if (name == stateName(state)) return state;
    return std::nullopt;
}

LocalModuleSim::LocalModuleSim(SimOptions options) : options_(std::move(options)) {
    if (options_.profile.empty() || options_.password.empty())
        throw std::invalid_argument("profile and password must not be empty");
    if (options_.profile.find(':') != std::string::npos)
        throw std::invalid_argument("a profile cannot hold a colon in Basic credentials");
    // Kept in the form Basic carries and compared whole. The password may hold colons, because the
    // first one ends the profile.
    expectedCredentials_ = options_.profile + ':' + options_.password;
    enter(options_.startState, now());
    // The configured time only replaces one that enter() has set; a start in NotConfigured
    // therefore still has none.
    if (lastSyncMs_ && options_.lastSyncMs) lastSyncMs_ = options_.lastSyncMs;
}

Clock::time_point LocalModuleSim::now() const {
    return options_.now ? options_.now() : Clock::now();
}

// The stamp is the moment the initialisation was due, not when someone asked. Begun at 10,000 ms
// with a duration of 5,000 ms and first queried at 60,000 ms, it reports 15,000.
void LocalModuleSim::advance(Clock::time_point now) {
    if (state_ == State::Initialization && now >= readyAt_) {
        state_ = State::Ready;
        lastSyncMs_ = toMs(readyAt_);
    }
}

void LocalModuleSim::enter(State state, Clock::time_point now) {
    state_ = state;
    switch (state) {
        case State::NotConfigured:
            lastSyncMs_.reset();
            break;
        // The previous synchronisation time stays in place, so a repeated initialisation keeps
        // reporting it until the new one completes.
        case State::Initialization:
            readyAt_ = now + options_.initDuration;
            // With a zero duration the state becomes Ready right here, so callers must read state_
            // afterwards rather than assume the state they passed.
            advance(now);
            break;
        case State::Ready:
            lastSyncMs_ = toMs(now);
            break;
        case State::SyncError:
            // Set up earlier, so synchronised once; that moment is the start if not known.
            if (!lastSyncMs_) lastSyncMs_ = toMs(now);
            break;
        case State::Failure:
            break;
    }
}

State LocalModuleSim::state() {
    std::lock_guard guard(lock_);
    advance(now());
    return state_;
}

std::optional<std::int64_t> LocalModuleSim::lastSyncMs() {
    std::lock_guard guard(lock_);
    advance(now());
    return lastSyncMs_;
}

// Forces a state from any other, without the checks init() makes. Forcing Initialization again
// restarts the wait.
void LocalModuleSim::setState(State state) {
    std::lock_guard guard(lock_);
    enter(state, now());
}

State LocalModuleSim::nextState() {
    std::lock_guard guard(lock_);
    // One clock reading serves both steps, so the move starts from the state that held at that
    // same instant.
    const Clock::time_point t = now();
    advance(t);
    const auto at = std::find(std::begin(kAllStates), std::end(kAllStates), state_);
    const auto next = at + 1 == std::end(kAllStates) ? std::begin(kAllStates) : at + 1;
    enter(*next, t);
    return state_;
}

Reply LocalModuleSim::status() {
    std::lock_guard guard(lock_);
    advance(now());
    Reply reply;
    reply.body = jsonObject([&](Writer& w) {
        putString(w, "version", options_.version);
        putString(w, "status", stateName(state_));
        // Absent rather than 0, which would read as a synchronisation on 01.01.1970.
        if (lastSyncMs_) {
            w.Key("lastSync");
            w.Int64(*lastSyncMs_);
        }
        putString(w, "inn", options_.inn);
    });
    return reply;
}

Reply LocalModuleSim::init(std::string_view authorization, std::string_view body) {
    // Credentials first: who does not know them learns nothing, not even the state.
    const std::optional<std::string> given = basicCredentials(authorization);
    if (!given) return error(401, "Basic credentials are missing or malformed");
    if (!constantTimeEquals(expectedCredentials_, *given))
        return error(401, "wrong profile or password");
    if (body.size() > kMaxBodyBytes) return error(413, "body too large");
    const std::optional<std::string> token = tokenOf(body);
    if (!token)
        return error(400, "the body must be a JSON object with a non-empty string \"token\"");

    // Parsing is done by now, so a large body does not hold up status queries.
    std::lock_guard guard(lock_);
    const Clock::time_point t = now();
    // Without this, an initialisation that has run its time but was not queried since would still
    // be answered with 409.
    advance(t);
    if (state_ == State::Initialization)
        return error(409, "an initialisation is already under way");
    if (state_ == State::Failure) return error(503, "the module has failed and cannot initialise");
    // A refused token returns before enter(), leaving state and last synchronisation as they were.
    if (*token == options_.refusedToken) return error(403, "the trading system refused the token");
    enter(State::Initialization, t);
    Reply reply;
    reply.body = jsonObject([&](Writer& w) { putString(w, "status", stateName(state_)); });
    return reply;
}

bool isValidInn(std::string_view inn) {
    for (char c : inn)
        if (c < '0' || c > '9') return false;
    // Weighs the leading digits; after the loop, i indexes the check digit behind them. For
    // 1234567894 the sum is 279, 279 % 11 is 4, and the last digit is 4. The final % 10 turns a
    // remainder of 10 into 0.
    auto check = [&](std::initializer_list<int> weights) {
        int sum = 0, i = 0;
        for (int w : weights) sum += w * (inn[i++] - '0');
        return sum % 11 % 10 == inn[i] - '0';
    };
    // The length is tested before check() indexes the digits. Twelve digits carry two check
    // digits, the second also covering the first.
    if (inn.size() == 10) return check({2, 4, 10, 3, 5, 9, 4, 6, 8});
    if (inn.size() == 12)
        return check({7, 2, 4, 10, 3, 5, 9, 4, 6, 8}) && check({3, 7, 2, 4, 10, 3, 5, 9, 4, 6, 8});
    return false;
}

std::optional<std::string> decodeBase64(std::string_view text) {
    // libsodium rejects what is not canonical: a missing or misplaced '=', and set bits
    // that the padding hides.
    std::string out(text.size() / 4 * 3, '\0');
    size_t length = 0;
    const char* end = nullptr;
    // With an end pointer given, decoding can succeed although it stopped at a foreign character,
    // hence the comparison with the end of the text. No characters are ignored, so blanks and line
    // breaks inside are refused too.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    // Padding makes the result shorter than the buffer: "YWI=" reserves 3 bytes and yields 2.
    out.resize(length);
    return out;
}

// sodium_memcmp() takes one length for both sides, so the sizes must agree first. Its duration
// does not depend on where the bytes differ.
bool constantTimeEquals(std::string_view expected, std::string_view given) {
    return expected.size() == given.size() &&
           sodium_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

std::string randomText(std::size_t length, std::string_view alphabet) {
    if (alphabet.empty() || alphabet.size() > 256) throw std::invalid_argument("alphabet");
    // Repeated calls are harmless: sodium_init() returns 1 when already initialised, and only a
    // negative value is a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    std::string out;
    // randombytes_uniform() avoids the bias a plain modulo would give when the alphabet size does
    // not divide the random range.
    while (out.size() < length)
        out.push_back(alphabet[randombytes_uniform(static_cast<uint32_t>(alphabet.size()))]);
    return out;
}

// Takes "host:port" or "[IPv6]:port"; "[::1]:8080" gives host "::1" and port 8080. The host itself
// is not checked or resolved here.
std::optional<ListenAddress> parseListen(std::string_view text) {
    ListenAddress address;
    std::string_view portText;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return std::nullopt;
        address.host = std::string(text.substr(1, close - 1));
        portText = text.substr(close + 2);
    } else {
        // The last colon splits, so an unbracketed "::1:80" leaves colons in the host and is
        // refused below.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        address.host = std::string(text.substr(0, colon));
        if (address.host.find(':') != std::string::npos) return std::nullopt;  // bare IPv6
        portText = text.substr(colon + 1);
    }
    if (address.host.empty() || portText.empty()) return std::nullopt;
    const char* end = portText.data() + portText.size();
    auto [ptr, ec] = std::from_chars(portText.data(), end, address.port);
    // The whole text must be consumed, which refuses "80x"; a number too large for the type sets
    // ec, and "-1" parses but fails the range. Port 0 passes.
    if (ec != std::errc() || ptr != end || address.port < 0 || address.port > 65535)
        return std::nullopt;
    return address;
}

bool isLoopbackHost(std::string_view host) {
    // inet_pton() needs a NUL-terminated string, hence the copy.
    const std::string h(host);
    if (h == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    // Other names are not resolved, so they count as not loopback even if they point there.
    return false;
}

}  // namespace velmora::lmsim
