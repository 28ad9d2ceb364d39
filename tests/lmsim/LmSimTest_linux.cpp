/*
 * Checks a simulated local module from plain calls up to the running program. The lowest tests
 * call the simulator object under a hand-moved clock, so initialisation times are exact; others
 * cover option parsing, text helpers and request routing without sockets. Fixtures then run the
 * server on its own thread at an ephemeral port and talk to it through the program's client or raw
 * sockets, and they stop the server before the objects its handlers refer to go away. The last
 * tests spawn the built program, learn port and pid from its output, and check its exit code.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QTemporaryDir>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "CommandLine.h"
#include "Fleet.h"
#include "HttpClient.h"
#include "HttpServer.h"
#include "LmSim.h"
#include "LmSimServer.h"
#include "LocalModuleApi.h"
#include "RawHttp.h"

using namespace velmora::lmsim;
using velmora::httpserver::Limits;
using namespace std::chrono_literals;
namespace raw = velmora::lmsim::test;

namespace {

// Obviously fake test credentials.
constexpr char kProfile[] = "shop";
// With the profile this gives the 14 bytes shop:fake-pass, whose Base64 form ends in one padding
// character. The case without padding cuts the header at that '='; a pair whose length divides by
// three would have none, and the uncut, valid header would then be accepted.
constexpr char kPassword[] = "fake-pass";
const std::string kGoodBody = R"({"token":"fake-token"})";

// Encodes whatever it is given without checking it, so tests can also build headers with no colon
// or with a wrong password.
std::string basicOf(const std::string& credentials) {
    return "Basic " + QByteArray::fromStdString(credentials).toBase64().toStdString();
}
// The first six characters are the scheme and its blank; several cases take substr(6) to put the
// same credentials behind another scheme or spelling.
const std::string kGoodAuth = basicOf(std::string(kProfile) + ":" + kPassword);

// Time that moves only when a test assigns or adds to t, so a test can stand exactly on the
// millisecond before and after a deadline without sleeping.
struct ManualClock {
    Clock::time_point t{std::chrono::milliseconds(1'700'000'000'000)};
};

// The returned options hold a reference to the clock, not a copy: the clock must outlive each
// simulator built from them, and moving it later is seen by the simulator at its next look at the
// time.
SimOptions optionsWith(ManualClock& clock) {
    SimOptions options;
    options.profile = kProfile;
    options.password = kPassword;
    options.initDuration = 5000ms;
    options.now = [&clock] { return clock.t; };
    return options;
}

// A status answer cut down to what the tests compare. A missing lastSync stays distinct from a
// lastSync of 0.
struct StatusSeen {
    std::string status;
    std::optional<std::int64_t> lastSync;  // absent until the module has synchronised
};

// Uses EXPECT rather than ASSERT because the fatal macros need a function returning void. A body
// that is not an object therefore has to be left by hand before its members are read.
StatusSeen readStatus(LocalModuleSim& sim) {
    const Reply reply = sim.status();
    EXPECT_EQ(reply.status, 200);
    rapidjson::Document doc;
    doc.Parse(reply.body.c_str());
    EXPECT_TRUE(doc.IsObject()) << reply.body;
    if (!doc.IsObject()) return {};
    EXPECT_TRUE(doc["version"].IsString());
    EXPECT_TRUE(doc["inn"].IsString());
    // GetString requires a string member, so an answer without a textual status stops here on the
    // JSON library's own assertion and not on a comparison.
    StatusSeen seen{doc["status"].GetString(), std::nullopt};
    if (doc.HasMember("lastSync")) {
        EXPECT_TRUE(doc["lastSync"].IsInt64()) << "lastSync must be an integer";
        if (doc["lastSync"].IsInt64()) seen.lastSync = doc["lastSync"].GetInt64();
    }
    return seen;
}

// The clock is declared before the simulator on purpose: members are built in order and destroyed
// in reverse, so the reference inside the options is valid for the simulator's whole life.
struct SimFixture : ::testing::Test {
    ManualClock clock;
    LocalModuleSim sim{optionsWith(clock)};
};

TEST_F(SimFixture, StartsNotConfiguredWithoutALastSyncAndWithAValidDefaultTaxpayerNumber) {
    // The comparison is on the whole text, so the order of the members and the absence of lastSync
    // are part of what is fixed here, and not only the values.
    const Reply reply = sim.status();
    // No lastSync of 0: the program would show a synchronisation on 01.01.1970.
    EXPECT_EQ(reply.body,
              R"({"version":"1.0.0-sim","status":"not_configured","inn":"1234567894"})");
    // The default number must pass the same check as a real one: for 1234567894 the weighted sum
    // of the first nine digits is 279, which leaves 4 modulo 11, the last digit.
    EXPECT_TRUE(isValidInn(kDefaultInn));
}

// Start states fall in two groups. Ready and SyncError imply an earlier synchronisation and get
// the start time as lastSync; the other three have none. Failure counts as never synchronised when
// it is the start state, although a module switched into it later keeps the sync it had.
TEST(LmSimStates, EachStartStateAndWhetherItHasSynchronised) {
    struct Case {
        State start;
        const char* status;
        bool synchronised;
    };
    const Case cases[] = {
        {State::NotConfigured, "not_configured", false},
        {State::Initialization, "initialization", false},
        {State::Ready, "ready", true},
        {State::SyncError, "sync_error", true},
        {State::Failure, "failure", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        // A fresh clock and simulator per row keep one row's start state from reaching the next.
        // The clock also stands still, so the row that starts in Initialization cannot turn ready.
        ManualClock clock;
        SimOptions options = optionsWith(clock);
        options.startState = c.start;
        LocalModuleSim sim(options);
        const StatusSeen seen = readStatus(sim);
        EXPECT_EQ(seen.status, c.status);
        EXPECT_EQ(seen.lastSync,
                  c.synchronised ? std::optional<std::int64_t>(1'700'000'000'000) : std::nullopt);
        // Ties both directions together: the name shown in the status is the one that parseState
        // reads back to the same state.
        EXPECT_EQ(parseState(c.status), c.start);
    }
    // Names are matched exactly, with no folding of case and no trimming. The tolerance for a line
    // break after a state name, seen in the routing tests, is therefore not to be expected from
    // parseState.
    EXPECT_EQ(parseState("Ready"), std::nullopt);
    EXPECT_EQ(parseState("ready "), std::nullopt);
    EXPECT_EQ(parseState(""), std::nullopt);
}

// Walks one simulator through hand-set states and checks what each does to the last
// synchronisation: Ready sets it, SyncError and Failure keep it, NotConfigured and Initialization
// show none.
TEST_F(SimFixture, TheAdminsSwitchAndSignalStepThroughEveryState) {
    struct Step {
        State set;
        std::chrono::milliseconds later;  // clock moves on after setting
        const char* status;
        std::optional<std::int64_t> lastSync;
    };
    constexpr std::int64_t t0 = 1'700'000'000'000;
    // The rows depend on each other and on the time added after each. SyncError is set at t0 and,
    // with no sync before it, takes t0; Ready at t0 + 1000 records that moment; SyncError at t0 +
    // 2000 and Failure at t0 + 3000 still show t0 + 1000; NotConfigured at t0 + 4000 clears it.
    const Step steps[] = {
        {State::SyncError, 1000ms, "sync_error", t0},         // set up earlier: synchronised once
        {State::Ready, 1000ms, "ready", t0 + 1000},           // becoming ready is a synchronisation
        {State::SyncError, 1000ms, "sync_error", t0 + 1000},  // the last good one stays
        {State::Failure, 1000ms, "failure", t0 + 1000},
        {State::NotConfigured, 1000ms, "not_configured", std::nullopt},
        {State::Initialization, 1000ms, "initialization", std::nullopt},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(stateName(step.set));
        sim.setState(step.set);
        const StatusSeen seen = readStatus(sim);
        EXPECT_EQ(seen.status, step.status);
        EXPECT_EQ(seen.lastSync, step.lastSync);
        // Moved only after the reading, so each row's status is taken at the very moment its state
        // was set.
        clock.t += step.later;
    }
    // The initialisation set by the admin ends like one asked for by the program.
    clock.t += 5000ms;
    // Initialization was set at t0 + 5000 and the clock now reads t0 + 11000, which is 6000 ms
    // later and past the 5000 ms the options ask for.
    EXPECT_EQ(readStatus(sim).status, "ready");

    // The explicit reset gives the cycle a known start. The clock is not moved during the loop, so
    // the step from initialization to ready comes from nextState and not from the time running
    // out.
    sim.setState(State::NotConfigured);
    const char* cycle[] = {"initialization", "ready",          "sync_error",
                           "failure",        "not_configured", "initialization"};
    // Six steps through five states: the sixth shows that the order wraps round after
    // not_configured and goes on.
    for (const char* next : cycle) EXPECT_STREQ(stateName(sim.nextState()), next);
}

// Covers what init does by state. A module that is set up may be initialised again, one already
// initialising answers 409, a failed one answers 503, and the refused token gets 403 while the
// state stays as it was.
TEST(LmSimStates, InitInEachStateAndTheRefusedToken) {
    struct Case {
        State start;
        std::string body;
        int code;
        const char* statusAfter;
    };
    // Only the exact token is refused: the last row adds one blank to it and is accepted. The
    // refused token is tried both in a fresh module and in a ready one, since both would otherwise
    // start to initialise.
    const Case cases[] = {
        {State::NotConfigured, kGoodBody, 200, "initialization"},
        {State::Ready, kGoodBody, 200, "initialization"},
        {State::SyncError, kGoodBody, 200, "initialization"},
        {State::Initialization, kGoodBody, 409, "initialization"},
        {State::Failure, kGoodBody, 503, "failure"},
        {State::NotConfigured, R"({"token":"refused-token"})", 403, "not_configured"},
        {State::Ready, R"({"token":"refused-token"})", 403, "ready"},
        // The token as JSON escapes it (the program escapes every solidus) is the same token.
        {State::NotConfigured, R"({"token":"refused-token"})", 403, "not_configured"},
        {State::NotConfigured, R"({"token":"refused-token "})", 200, "initialization"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(stateName(c.start)) + " " + c.body);
        ManualClock clock;
        SimOptions options = optionsWith(clock);
        options.startState = c.start;
        LocalModuleSim sim(options);
        const Reply reply = sim.init(kGoodAuth, c.body);
        EXPECT_EQ(reply.status, c.code);
        EXPECT_EQ(readStatus(sim).status, c.statusAfter);
    }

    ManualClock clock;
    SimOptions options = optionsWith(clock);
    // A token with a solidus shows that the comparison is made on the decoded string: the body
    // spells it fake\/other, which JSON reads as fake/other.
    options.refusedToken = "fake/other";
    LocalModuleSim sim(options);
    EXPECT_EQ(sim.init(kGoodAuth, R"({"token":"fake\/other"})").status, 403);
    // Naming another token replaces the default one instead of adding to it, so the default is
    // accepted here. The 403 before it changed nothing, which is why this init still finds the
    // module unconfigured.
    EXPECT_EQ(sim.init(kGoodAuth, R"({"token":"refused-token"})").status, 200)
        << "only the token named by the option is refused";
}

// Follows one initialisation through time: the state is derived from the clock when it is asked
// for, and no timer or thread has to run for it to end.
TEST_F(SimFixture, InitGoesThroughInitializationToReadyAfterItsTime) {
    const auto start = clock.t;
    EXPECT_EQ(sim.init(kGoodAuth, kGoodBody).status, 200);
    EXPECT_EQ(readStatus(sim).status, "initialization");

    // One millisecond before the end. Together with the reading at 5000 ms this fixes the
    // boundary: the duration itself already counts as over.
    clock.t = start + 4999ms;
    EXPECT_EQ(readStatus(sim).status, "initialization");
    // Also shows that a refused init does not restart the wait. Had this one at 4999 ms been taken
    // as a new start, the module would be ready only at 9999 ms and the next reading would fail.
    const Reply again = sim.init(kGoodAuth, kGoodBody);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(readStatus(sim).status, "initialization") << "a refused init changes nothing";

    clock.t = start + 5000ms;
    const StatusSeen ready = readStatus(sim);
    EXPECT_EQ(ready.status, "ready");
    EXPECT_EQ(ready.lastSync, 1'700'000'005'000) << "lastSync is the moment it became ready";

    // A module that is set up may be initialised again; its last sync stays until then.
    clock.t = start + 60s;
    EXPECT_EQ(sim.init(kGoodAuth, kGoodBody).status, 200);
    const StatusSeen reinit = readStatus(sim);
    EXPECT_EQ(reinit.status, "initialization");
    EXPECT_EQ(reinit.lastSync, 1'700'000'005'000);
}

// Each row goes to the same simulator, so a request that wrongly changed the state would show at
// once in its own row and would disturb the rows after it.
TEST_F(SimFixture, RefusedRequestsAnswerTheirCodeAndLeaveTheStateAlone) {
    struct Case {
        const char* what;
        std::string authorization;
        std::string body;
        int code;
    };
    // The length stays within the body limit, as the expected 400 instead of 413 shows, so the
    // text does reach the JSON reader. A reader that called itself once per bracket would go 60000
    // calls deep here.
    const std::string deep(60000, '[');
    // Rows with a NUL byte pass an explicit length, because a string built from a plain literal
    // would end at the NUL and test nothing. In the first of them 13 bytes are the object, then
    // come the NUL and an x, 15 in all. The row with wrong credentials and a broken body fixes the
    // order of the checks: credentials come first.
    const Case cases[] = {
        {"no credentials", "", kGoodBody, 401},
        {"wrong password", basicOf("shop:wrong"), kGoodBody, 401},
        {"password's prefix", basicOf("shop:fake-pas"), kGoodBody, 401},
        {"password with more", basicOf("shop:fake-pass "), kGoodBody, 401},
        {"profile in other case", basicOf("Shop:fake-pass"), kGoodBody, 401},
        {"no colon", basicOf("shopfake-pass"), kGoodBody, 401},
        {"other scheme", "Bearer " + kGoodAuth.substr(6), kGoodBody, 401},
        {"scheme alone", "Basic", kGoodBody, 401},
        {"not Base64", "Basic !!!!", kGoodBody, 401},
        {"Base64 without padding", kGoodAuth.substr(0, kGoodAuth.find('=')), kGoodBody, 401},
        {"wrong credentials beat a bad body", basicOf("shop:wrong"), "{", 401},
        {"empty body", kGoodAuth, "", 400},
        {"not JSON", kGoodAuth, "token=fake", 400},
        {"cut JSON", kGoodAuth, R"({"token":"fake")", 400},
        {"array", kGoodAuth, "[]", 400},
        {"null", kGoodAuth, "null", 400},
        {"no token", kGoodAuth, R"({"Token":"fake"})", 400},
        {"empty token", kGoodAuth, R"({"token":""})", 400},
        {"number token", kGoodAuth, R"({"token":5})", 400},
        {"null token", kGoodAuth, R"({"token":null})", 400},
        {"object token", kGoodAuth, R"({"token":{}})", 400},
        {"trailing garbage", kGoodAuth, kGoodBody + " x", 400},
        {"invalid UTF-8", kGoodAuth, "{\"token\":\"\xFF\xFE\"}", 400},
        {"NUL after the object", kGoodAuth, std::string("{\"token\":\"a\"}\0x", 15), 400},
        {"NUL inside the token", kGoodAuth, std::string("{\"token\":\"a\0\"}", 14), 400},
        {"nested 60000 deep", kGoodAuth, deep, 400},
        {"too large", kGoodAuth, std::string(kMaxBodyBytes + 1, ' ') + kGoodBody, 413},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply reply = sim.init(c.authorization, c.body);
        EXPECT_EQ(reply.status, c.code);
        // The request for credentials goes with 401 and with no other code: a client that sent
        // good credentials and a bad body must not be asked for them again.
        EXPECT_EQ(reply.challenge, c.code == 401);
        rapidjson::Document doc;
        doc.Parse(reply.body.c_str());
        // Refusals from init carry a JSON object with an error member, for 400 and 413 just as for
        // 401, so a client can read them all in one way.
        EXPECT_TRUE(doc.IsObject() && doc.HasMember("error")) << reply.body;
        EXPECT_EQ(readStatus(sim).status, "not_configured");
    }
}

// The counterpart of the refusals: spellings that must be let through. The scheme is matched
// without regard to case and blanks around the credentials are skipped. Of two token members the
// first counts, or the empty second one would give 400.
TEST_F(SimFixture, AcceptedBodiesAndCredentialForms) {
    struct Case {
        const char* what;
        std::string authorization;
        std::string body;
    };
    const Case cases[] = {
        {"compact body", kGoodAuth, kGoodBody},
        {"white space and other members", kGoodAuth,
         " {\"other\":[1,2], \"token\":\"\\u0430\\/b\"}\r\n"},
        {"first of two tokens counts", kGoodAuth, R"({"token":"fake","token":""})"},
        {"scheme in lower case", "basic " + kGoodAuth.substr(6), kGoodBody},
        {"blanks after the scheme", "Basic   " + kGoodAuth.substr(6) + " ", kGoodBody},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ManualClock ownClock;
        // Each row needs its own simulator: the first accepted init leaves the state at
        // Initialization, and a second one in the same object would get 409.
        LocalModuleSim fresh(optionsWith(ownClock));
        EXPECT_EQ(fresh.init(c.authorization, c.body).status, 200);
        EXPECT_EQ(fresh.state(), State::Initialization);
    }
}

// A short fuzz: mutated credentials and bodies never crash and get one of the known codes.
TEST_F(SimFixture, MutatedRequestsGetAKnownCode) {
    // A fixed seed, and a generator whose number sequence the C++ standard lays down, so a failing
    // case number names the same input on the next run.
    std::mt19937 random(20240601);
    // Applies one to four random edits: overwrite, erase or insert a byte. The position may equal
    // the size, and then overwriting and erasing do nothing while inserting appends. The result
    // can therefore equal the input, which is one reason why 200 is among the allowed codes.
    auto mutate = [&](std::string s) {
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < edits; ++i) {
            // An empty string has only position 0; it can come up after erasing and only an
            // insertion changes it.
            const std::size_t at = s.empty() ? 0 : random() % (s.size() + 1);
            const char byte = static_cast<char>(random() % 256);
            switch (random() % 3) {
                case 0:
                    if (at < s.size()) s[at] = byte;
                    break;
                case 1:
                    if (at < s.size()) s.erase(at, 1);
                    break;
                default:
                    s.insert(at, 1, byte);
            }
        }
        return s;
    };
    for (int i = 0; i < 20000; ++i) {
        ManualClock ownClock;
        LocalModuleSim fresh(optionsWith(ownClock));
        // Only one of the two inputs is changed in a case, so a bad header is always tried with a
        // good body and the other way round. Changing both would let the credential check hide
        // most of the changed bodies.
        const bool mutateAuth = i % 2 == 0;
        const std::string auth = mutateAuth ? mutate(kGoodAuth) : kGoodAuth;
        const std::string body = mutateAuth ? kGoodBody : mutate(kGoodBody);
        const int code = fresh.init(auth, body).status;
        // The list is short for good reasons. 409 needs an earlier init, and the simulator is new.
        // 403 needs the refused token, which is five edits away from fake-token while a case makes
        // at most four.
        ASSERT_TRUE(code == 200 || code == 400 || code == 401) << "case " << i << ": " << code;
    }
}

// The decoder must accept one spelling for each value. YQ== is the letter a, while YR== would give
// the same byte with leftover bits that are not zero and is refused; so are missing, surplus or
// early padding, blanks, and the URL alphabet's minus sign.
TEST(LmSimHelpers, Base64DecodingIsStrict) {
    struct Case {
        const char* text;
        std::optional<std::string> decoded;
    };
    const Case cases[] = {
        {"", std::string()},         {"YTpi", std::string("a:b")}, {"YQ==", std::string("a")},
        {"YWI=", std::string("ab")}, {"YQ", std::nullopt},         {"YQ=", std::nullopt},
        {"Y===", std::nullopt},      {"YR==", std::nullopt},       {"YQ==YQ==", std::nullopt},
        {"Y Q=", std::nullopt},      {"YQ=a", std::nullopt},       {"YT-i", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decodeBase64(c.text), c.decoded);
    }
}

TEST(LmSimHelpers, TaxpayerNumbersListenAddressesAndSecrets) {
    // Valid numbers have 10 or 12 digits. For 7707083893 the weighted sum of the first nine digits
    // is 267, which leaves 3 modulo 11, the last digit; changing that digit to 4 breaks it. Nine
    // digits or a letter among ten are refused for their form.
    EXPECT_TRUE(isValidInn("7707083893"));
    EXPECT_FALSE(isValidInn("7707083894"));
    EXPECT_TRUE(isValidInn("500100732259"));
    EXPECT_FALSE(isValidInn("500100732250"));
    EXPECT_FALSE(isValidInn("123456789"));
    EXPECT_FALSE(isValidInn("12345678a4"));

    struct Listen {
        const char* text;
        std::optional<std::pair<std::string, int>> parsed;
    };
    // The port is taken from the part after the host, so an IPv6 address needs brackets: ::1:5995
    // could be read in two ways and is refused. Port 0 is allowed and lets the system choose;
    // 65535 is the highest port and 65536 is refused.
    const Listen listens[] = {
        {"127.0.0.1:5995", std::pair<std::string, int>{"127.0.0.1", 5995}},
        {"[::1]:0", std::pair<std::string, int>{"::1", 0}},
        {"localhost:65535", std::pair<std::string, int>{"localhost", 65535}},
        {"127.0.0.1", std::nullopt},
        {"::1:5995", std::nullopt},
        {":5995", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:-1", std::nullopt},
        {"127.0.0.1:59x", std::nullopt},
        {"[::1]5995", std::nullopt},
    };
    for (const Listen& l : listens) {
        SCOPED_TRACE(l.text);
        const auto parsed = parseListen(l.text);
        // Fatal on a mismatch, because the comparison below reads the expected value and must not
        // do so when the row holds none.
        ASSERT_EQ(parsed.has_value(), l.parsed.has_value());
        if (parsed) {
            EXPECT_EQ(std::make_pair(parsed->host, parsed->port), *l.parsed);
        }
    }
    EXPECT_TRUE(isLoopbackHost("127.0.0.1"));
    EXPECT_TRUE(isLoopbackHost("127.1.2.3"));
    EXPECT_TRUE(isLoopbackHost("::1"));
    EXPECT_FALSE(isLoopbackHost("0.0.0.0"));
    EXPECT_FALSE(isLoopbackHost("192.168.1.5"));

    // The checks depend on chance but not in practice: with even picks from two letters, a text of
    // 64 lacking one given letter, or two equal texts, has a probability of 2 to the power of -64.
    const std::string a = randomText(64, "ab"), b = randomText(64, "ab");
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("ab"), std::string::npos);
    EXPECT_NE(a.find('a'), std::string::npos);
    EXPECT_NE(a.find('b'), std::string::npos);
    EXPECT_NE(a, b);

    // Besides the equal pair these are the length cases: a prefix, a longer text and an empty one.
    // A loop over the shorter length alone would take each of them for a match.
    EXPECT_TRUE(constantTimeEquals("shop:pass", "shop:pass"));
    EXPECT_FALSE(constantTimeEquals("shop:pass", "shop:pas"));
    EXPECT_FALSE(constantTimeEquals("shop:pass", "shop:passs"));
    EXPECT_FALSE(constantTimeEquals("shop:pass", ""));
}

// Runs whole argument lists through the parser and compares the action first. The check function
// looks at the parsed values and applies to Run only, because the other actions end before the
// options are used.
TEST(LmSimHelpers, CommandLineOptions) {
    using Action = CommandLine::Action;
    struct Case {
        std::vector<std::string> args;
        Action action;
        std::function<void(const CommandLine&)> check;  // for Run
    };
    const Case cases[] = {
        {{},
         Action::Run,
         [](const CommandLine& l) {
             EXPECT_EQ(l.listen.host, "127.0.0.1");
             EXPECT_EQ(l.listen.port, 5995);
             EXPECT_EQ(l.options.startState, State::NotConfigured);
             EXPECT_EQ(l.options.refusedToken, "refused-token");
             EXPECT_EQ(l.options.busy, 0ms);
             EXPECT_EQ(l.options.initDuration, 5000ms);
             // With no credentials given, both are made up, and the flags record it so that a
             // generated value can be told from one the user typed.
             EXPECT_TRUE(l.generatedProfile && l.generatedPassword);
         }},
        {{"--version"}, Action::Version, nullptr},
        {{"--state", "bogus", "--version"}, Action::UsageError, nullptr},
        {{"--help"}, Action::Help, nullptr},
        {{"-h"}, Action::Help, nullptr},
        {{"--state", "sync_error"},
         Action::Run,
         [](const CommandLine& l) { EXPECT_EQ(l.options.startState, State::SyncError); }},
        {{"--state", "failure", "--state", "ready"},
         Action::Run,
         [](const CommandLine& l) { EXPECT_EQ(l.options.startState, State::Ready); }},
        {{"--state", "Ready"}, Action::UsageError, nullptr},
        {{"--state"}, Action::UsageError, nullptr},
        {{"--refuse-token", "fake-refused"},
         Action::Run,
         [](const CommandLine& l) { EXPECT_EQ(l.options.refusedToken, "fake-refused"); }},
        {{"--refuse-token", ""}, Action::UsageError, nullptr},
        {{"--busy-seconds", "2.5"},
         Action::Run,
         [](const CommandLine& l) { EXPECT_EQ(l.options.busy, 2500ms); }},
        {{"--busy-seconds", "600"},
         Action::Run,
         [](const CommandLine& l) { EXPECT_EQ(l.options.busy, 600s); }},
        {{"--busy-seconds", "601"}, Action::UsageError, nullptr},
        {{"--busy-seconds", "-1"}, Action::UsageError, nullptr},
        {{"--busy-seconds", "nan"}, Action::UsageError, nullptr},
        {{"--busy-seconds", "1s"}, Action::UsageError, nullptr},
        {{"--init-seconds", "0"},
         Action::Run,
         [](const CommandLine& l) { EXPECT_EQ(l.options.initDuration, 0ms); }},
        {{"--init-seconds", "86401"}, Action::UsageError, nullptr},
        {{"--listen", "[::1]:0", "--profile", "shop", "--password", "fake-pass"},
         Action::Run,
         [](const CommandLine& l) {
             EXPECT_EQ(l.listen.host, "::1");
             EXPECT_EQ(l.listen.port, 0);
             EXPECT_EQ(l.options.profile, "shop");
             // Neither flag may be set when both values came from the command line.
             EXPECT_FALSE(l.generatedProfile || l.generatedPassword);
         }},
        {{"--listen", "5995"}, Action::UsageError, nullptr},
        {{"--profile", "a:b"}, Action::UsageError, nullptr},
        {{"--password", "a\tb"}, Action::UsageError, nullptr},
        {{"--inn", "123"},
         Action::Run,
         [](const CommandLine& l) { EXPECT_EQ(l.notes.size(), 1u) << "a note, not a refusal"; }},
        {{"--module-version", "2.0.9"},
         Action::Run,
         [](const CommandLine& l) { EXPECT_EQ(l.options.version, "2.0.9"); }},
        {{"--module-version", ""}, Action::UsageError, nullptr},
        {{"--bogus"}, Action::UsageError, nullptr},
        {{"ready"}, Action::UsageError, nullptr},
        {{"--fleet", "10"},
         Action::Run,
         [](const CommandLine& l) {
             EXPECT_EQ(l.fleet.count, 10u);
             EXPECT_EQ(l.fleet.base, "127.1.0.1");
             EXPECT_EQ(l.fleet.seed, 1u);
             EXPECT_EQ(l.fleet.slowDelay, 5s);
             // The default start state is NotConfigured, so the state alone cannot tell a missing
             // --state from an explicit one. The flag does, and in a fleet the difference decides
             // between a spread and one state for all.
             EXPECT_FALSE(l.stateGiven);
         }},
        {{"--fleet", "2", "--state", "ready", "--fleet-slow", "50", "--fleet-silent", "50",
          "--fleet-slow-seconds", "0.5", "--fleet-seed", "18446744073709551615", "--fleet-base",
          "127.255.255.253", "--fleet-hosts", "h", "--fleet-manifest", "m"},
         Action::Run,
         [](const CommandLine& l) {
             EXPECT_TRUE(l.stateGiven);
             EXPECT_EQ(l.fleet.slowDelay, 500ms);
             // The highest unsigned 64-bit value has to pass through unchanged; a parser going
             // through a signed or floating type would lose it.
             EXPECT_EQ(l.fleet.seed, UINT64_MAX);
             EXPECT_EQ(l.fleet.hostsFile, "h");
             EXPECT_EQ(l.fleet.manifestFile, "m");
         }},
        {{"--fleet", "0"}, Action::UsageError, nullptr},
        {{"--fleet", "100001"}, Action::UsageError, nullptr},
        {{"--fleet", "1e3"}, Action::UsageError, nullptr},
        {{"--fleet-slow", "5"}, Action::UsageError, nullptr},
        {{"--fleet", "5", "--fleet-slow", "60", "--fleet-silent", "41"},
         Action::UsageError,
         nullptr},
        {{"--fleet", "5", "--fleet-silent", "101"}, Action::UsageError, nullptr},
        {{"--fleet", "5", "--fleet-base", "10.0.0.1"}, Action::UsageError, nullptr},
        {{"--fleet", "3", "--fleet-base", "127.255.255.253"}, Action::UsageError, nullptr},
        {{"--fleet", "5", "--fleet-seed", "-1"}, Action::UsageError, nullptr},
        {{"--fleet", "5", "--fleet-hosts", ""}, Action::UsageError, nullptr},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + ' ';
        SCOPED_TRACE(joined);
        const CommandLine line = parseCommandLine(c.args);
        EXPECT_EQ(line.action, c.action) << line.error;
        // The error text is filled for a usage error and empty for any other action, so either of
        // the two can be used to detect a refusal.
        EXPECT_EQ(line.error.empty(), c.action != Action::UsageError);
        // The second condition keeps a row whose action came out wrong from checking values that
        // were never filled in; the mismatch has been reported already.
        if (c.check && line.action == Action::Run) c.check(line);
    }

    // Some entries end in a blank on purpose: --fleet alone would also be found inside
    // --fleet-base, and --fleet-slow inside --fleet-slow-seconds, so a missing description would
    // go unnoticed.
    for (const char* documented :
         {"--state", "--refuse-token", "--busy-seconds", "--version", "/sim/state", "SIGUSR1",
          "request-body=", "--fleet ", "--fleet-base", "--fleet-slow ", "--fleet-slow-seconds",
          "--fleet-silent", "--fleet-seed", "--fleet-hosts", "--fleet-manifest",
          "--module-version"}) {
        EXPECT_NE(std::string(kUsage).find(documented), std::string::npos) << documented;
    }
    EXPECT_TRUE(std::regex_search(versionText(), std::regex("^velmora-lm-sim [0-9]+\\.[0-9]+")))
        << versionText();
    // Two versions stand in this line: the program's own and that of the module it plays. Fixing
    // the text matters because the tests of the program read the port from it.
    EXPECT_EQ(listeningLine("9.9-sim", "http://127.0.0.1:5995"),
              std::string("velmora-lm-sim ") + VELMORA_VERSION +
                  " (simulated module version 9.9-sim) listening on http://127.0.0.1:5995");
}

// A request as the server hands it over: from 127.0.0.1 to 127.0.0.1:5995.
Request requestTo(std::string method, std::string path, std::string body = {},
                  velmora::httpserver::Headers headers = {}) {
    Request r;
    r.method = std::move(method);
    r.path = r.target = std::move(path);
    // Target and path are the same text here, so requests built this way should have no query
    // string and no percent-encoding; the server splits and decodes real targets before routing.
    r.version = "HTTP/1.1";
    r.headers = std::move(headers);
    // Has to come before the body is moved away, or it would look at a string already emptied. An
    // empty body thus means that no length was declared, which is how the POST without a body
    // comes to its 411.
    r.hasContentLength = !body.empty();
    r.body = std::move(body);
    r.peer = {"127.0.0.1", 40000, true};
    r.local = {"127.0.0.1", 5995, true};
    return r;
}

// The names of signals, and the exit codes: in the help text after "Exit codes:", in the
// manual page the .B lines of its EXIT STATUS section.
std::set<std::string> signalNames(const std::string& text) {
    std::set<std::string> names;
    // The word boundary at the end keeps a longer word that merely starts with a signal's name
    // from being counted. Signals outside this list are not seen by the comparison at all.
    const std::regex signal("SIG(INT|TERM|HUP|USR[12]|QUIT|KILL|PIPE|ALRM|CHLD)\\b");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), signal);
         it != std::sregex_iterator(); ++it)
        names.insert(it->str());
    return names;
}

TEST(LmSimHelpers, HelpAndManualPageAgreeOnSignalsAndExitCodes) {
    std::ifstream in(LMSIM_MANUAL_PAGE);
    const std::string manual((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    // A page that cannot be opened reads as an empty string, so this also catches a wrong path
    // before the searches below.
    ASSERT_FALSE(manual.empty());
    const std::string help = kUsage;
    EXPECT_EQ(signalNames(help), signalNames(manual));
    // Comparing help and page alone would pass if both lost the same signal, so the expected set
    // is spelled out once.
    EXPECT_EQ(signalNames(help), (std::set<std::string>{"SIGINT", "SIGTERM", "SIGHUP", "SIGUSR1"}));

    std::set<std::string> helpCodes, manualCodes;
    // Without the heading, find gives npos and substr throws std::out_of_range, so a renamed
    // heading fails the test instead of searching the wrong text. The string needs a name because
    // the regex iterators point into it.
    const std::string codes = help.substr(help.find("Exit codes:"));
    // Counts a digit as an exit code only if one of these words follows it. Wording a new code
    // differently in the help text makes it invisible here and the sets then differ.
    const std::regex helpCode("([0-9]) (after|when|on)");
    for (auto it = std::sregex_iterator(codes.begin(), codes.end(), helpCode);
         it != std::sregex_iterator(); ++it)
        helpCodes.insert((*it)[1]);
    const std::string section = manual.substr(manual.find(".SH EXIT STATUS"));
    // The code must stand alone on a .B line right after .TP. Numbers in running text are passed
    // over.
    const std::regex manualCode("\\.TP\n\\.B ([0-9])\n");
    for (auto it = std::sregex_iterator(section.begin(), section.end(), manualCode);
         it != std::sregex_iterator(); ++it)
        manualCodes.insert((*it)[1]);
    EXPECT_EQ(helpCodes, (std::set<std::string>{"0", "1", "2", "3"}));
    // Equal sets mean that each code described in one place is described in the other; the
    // descriptions themselves are not compared.
    EXPECT_EQ(helpCodes, manualCodes);
}

// The routing, without sockets: what each path and method gets.
TEST(LmSimRoutes, PathsMethodsAndTheAdminsSwitch) {
    SimOptions options;
    options.profile = kProfile;
    options.password = kPassword;
    LocalModuleSim sim(options);
    auto request = [](std::string method, std::string path, std::string body = {},
                      bool loopback = true) {
        Request r = requestTo(std::move(method), std::move(path), std::move(body));
        if (!loopback) r.peer = {"192.0.2.7", 40000, false};
        return r;
    };
    struct Case {
        Request request;
        int status;
        const char* allow;  // nullptr: no Allow header
        const char* bodyStart;
    };
    // The rows share one simulator and their order matters: the state is read as not_configured
    // before anything changes it, the refused switch to failure comes next, and the accepted
    // switch to sync_error near the end. The POST to init without a body gets 411 and the one with
    // a body but no credentials 401, so the length is asked for first.
    const Case cases[] = {
        {request("GET", "/api/v2/status"), 200, nullptr, "{\"version\""},
        {request("HEAD", "/api/v2/status"), 200, nullptr, "{\"version\""},
        {request("POST", "/api/v2/status", "{}"), 405, "GET, HEAD", "method not allowed"},
        {request("PUT", "/api/v2/status", "{}"), 405, "GET, HEAD", "method not allowed"},
        {request("GET", "/api/v2/init"), 405, "POST", "method not allowed"},
        {request("DELETE", "/api/v2/init"), 405, "POST", "method not allowed"},
        {request("POST", "/api/v2/init"), 411, nullptr, "a body needs"},
        {request("POST", "/api/v2/init", kGoodBody), 401, nullptr, "{\"error\""},
        {request("DELETE", "/sim/state"), 405, "GET, HEAD, POST", "method not allowed"},
        {request("GET", "/api/v3/status"), 404, nullptr, "no such endpoint"},
        {request("GET", "/"), 404, nullptr, "no such endpoint"},
        {request("GET", "//api/v2/status"), 404, nullptr, "no such endpoint"},
        {request("GET", "/api/v2/status/"), 404, nullptr, "no such endpoint"},
        {request("GET", "/API/v2/status"), 404, nullptr, "no such endpoint"},
        {request("POST", "/nowhere", "{}"), 404, nullptr, "no such endpoint"},
        {request("GET", "/sim/state"), 200, nullptr, "not_configured\n"},
        {request("POST", "/sim/state", "bogus"), 400, nullptr, "the body must name a state"},
        {request("POST", "/sim/state", "failure", false), 403, nullptr, "the state can be"},
        {request("GET", "/sim/state", {}, false), 403, nullptr, "the state can be"},
        {request("POST", "/sim/state", "sync_error\r\n"), 200, nullptr, "sync_error\n"},
        {request("GET", "/api/v2/status"), 200, nullptr, "{\"version\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.method + ' ' + c.request.path + ' ' + c.request.body);
        const Response response = route(sim, c.request);
        EXPECT_EQ(response.status, c.status);
        // rfind with position 0 compares only at the start of the text, so this is a test for a
        // prefix.
        EXPECT_EQ(response.body.rfind(c.bodyStart, 0), 0u) << response.body;
        const bool json = response.contentType == "application/json";
        // Ties the declared type to the content in both directions. Reading the first character
        // relies on no row having an empty answer, which holds even for HEAD, whose answer still
        // has its body at this level.
        EXPECT_EQ(json, response.body.front() == '{') << response.contentType;
        if (response.status == 404 || response.status == 405) {
            rapidjson::Document doc;
            doc.Parse(response.body.c_str());
            EXPECT_FALSE(doc.IsObject()) << "the program must not take it for a status answer";
        }
        std::string allow;
        for (const auto& [name, value] : response.headers)
            if (name == "Allow") allow = value;
        // A null entry means that the header must be absent, so an Allow header on any other
        // status fails too.
        EXPECT_EQ(allow, c.allow ? c.allow : "");
    }
    EXPECT_EQ(sim.state(), State::SyncError) << "only the loopback peer switched it";
}

// A web page can post to the switch without a preflight (text/plain), and a name of its own
// can resolve to 127.0.0.1 (DNS rebinding): such requests carry a foreign Origin or Host.
TEST(LmSimRoutes, TheStateRefusesOtherOriginsAndHostNames) {
    struct Case {
        const char* what;
        velmora::httpserver::Headers headers;
        bool accepted;
        const char* method = "POST";
        velmora::httpserver::Endpoint local = {"127.0.0.1", 5995, true};
    };
    // A missing Host or Origin is let through, but one that is present must fit the address and
    // port the request arrived at, or localhost with that port. The name is compared without
    // regard to case. An Origin must match in its scheme as well, and the port may be left out
    // only when it is 80. Reading the state by GET is held to the same rules.
    const Case cases[] = {
        {"neither header (curl --http1.0, raw tools)", {}, true},
        {"Host: the listening address", {{"Host", "127.0.0.1:5995"}}, true},
        {"Host: localhost and the port", {{"Host", "localhost:5995"}}, true},
        {"Host in capitals", {{"host", "LOCALHOST:5995"}}, true},
        {"Host: a name that resolves here", {{"Host", "evil.example:5995"}}, false},
        {"Host: the address without its port", {{"Host", "127.0.0.1"}}, false},
        {"Host: another port", {{"Host", "127.0.0.1:5996"}}, false},
        {"Host: another loopback address", {{"Host", "127.0.0.2:5995"}}, false},
        {"Origin: the simulator's own",
         {{"Host", "127.0.0.1:5995"}, {"Origin", "http://127.0.0.1:5995"}},
         true},
        {"Origin: another site",
         {{"Host", "127.0.0.1:5995"}, {"Origin", "http://evil.example"}},
         false},
        {"Origin: another site, no Host", {{"Origin", "http://evil.example"}}, false},
        {"Origin: null (a sandboxed page)", {{"Origin", "null"}}, false},
        {"Origin: https at the same address", {{"Origin", "https://127.0.0.1:5995"}}, false},
        {"GET with another origin", {{"Origin", "http://evil.example"}}, false, "GET"},
        {"IPv6: Host [::1] and the port",
         {{"Host", "[::1]:5995"}},
         true,
         "POST",
         {"::1", 5995, true}},
        {"IPv6: Host of the IPv4 address",
         {{"Host", "127.0.0.1:5995"}},
         false,
         "POST",
         {"::1", 5995, true}},
        {"port 80: Host without the port",
         {{"Host", "127.0.0.1"}},
         true,
         "POST",
         {"127.0.0.1", 80, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimOptions options;
        options.profile = kProfile;
        options.password = kPassword;
        LocalModuleSim sim(options);
        // The method is a plain character pointer, so it is compared as a std::string; comparing
        // pointers would depend on how literals are stored. A GET gets an empty body.
        Request request = requestTo(c.method, "/sim/state",
                                    c.method == std::string("POST") ? "failure" : "", c.headers);
        request.local = c.local;
        const Response response = route(sim, request);
        EXPECT_EQ(response.status, c.accepted ? 200 : 403) << response.body;
        EXPECT_EQ(response.contentType, "text/plain; charset=utf-8");
        if (!c.accepted) {
            // The refusal has to tell the user what is allowed, and not just answer 403.
            EXPECT_NE(response.body.find("only"), std::string::npos) << response.body;
        }
        // Checks the effect apart from the answer: a refusal that still switched the state would
        // pass the status check above.
        EXPECT_EQ(sim.state(), c.accepted && c.method == std::string("POST")
                                   ? State::Failure
                                   : State::NotConfigured);
    }
}

// The simulator behind its own server on an ephemeral loopback port, driven by the
// program's own HTTP client and by raw sockets.
struct ServerFixture : ::testing::Test {
    // Non-ASCII credentials exercise the encoding between client and server. The initialisation
    // time of zero makes the module ready at the next look. A test that changes these options must
    // call start again, because the simulator is built from them there and SetUp has already
    // started one.
    SimOptions options = [] {
        SimOptions o;
        o.profile = "кассир";
        o.password = "фальшивый-пароль";
        o.initDuration = 0ms;
        return o;
    }();
    // Declared before the server so that it is destroyed after it: the server's handlers refer to
    // this object.
    std::unique_ptr<LocalModuleSim> sim;
    std::unique_ptr<velmora::lmsim::LoopServer> server;
    std::thread serving;
    int port = 0;
    // Guards log, which the server's handlers append to while the test's own thread reads it. The
    // log is not cleared by start, so a restart keeps earlier lines.
    std::mutex logLock;
    std::vector<std::string> log;

    void SetUp() override { start(Limits{}); }
    void TearDown() override { stop(); }

    // Host "::1" for IPv6.
    void start(const Limits& limits, const std::string& host = "127.0.0.1") {
        // Ends a server that is already running before the simulator is replaced, since its
        // handlers refer to the old one. It does nothing on the first call.
        stop();
        sim = std::make_unique<LocalModuleSim>(options);
        server = std::make_unique<velmora::lmsim::LoopServer>(
            simHandlers(*sim,
                        [this](const std::string& line) {
                            std::lock_guard guard(logLock);
                            log.push_back(line);
                        }),
            limits);
        port = server->listen(host, 0);
        // Stops before a thread is started if no port could be bound. Clean-up still works then,
        // because stop looks at whether there is a thread to join.
        ASSERT_GT(port, 0);
        serving = std::thread([this] { server->run(); });
    }
    // The order is fixed: stop makes run return, join waits for that, and only then may the server
    // be destroyed. A second call finds no server and no thread and does nothing, so start and
    // TearDown can both use it.
    void stop() {
        if (server) server->stop();
        if (serving.joinable()) serving.join();
        server.reset();
    }
    QString host() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }

    // Copies the lines under the lock, so callers can go through them without holding it.
    std::vector<std::string> logLines() {
        std::lock_guard guard(logLock);
        return log;
    }

    // Sends one request on a connection of its own and keeps only the status line. Its name does
    // not clash with the namespace alias, because a name in front of :: is looked up among
    // namespaces and types and not among functions.
    std::string raw(const std::string& bytes) { return raw::exchange(port, bytes).statusLine(); }

    // POST /sim/state as curl sends it to this simulator.
    std::string stateRequest(const std::string& state, const std::string& address = "127.0.0.1") {
        // A colon in the address means IPv6, which has to stand in brackets in the Host header.
        // The header must match the listening address and port exactly, or the switch answers 403.
        const bool v6 = address.find(':') != std::string::npos;
        return "POST /sim/state HTTP/1.1\r\nHost: " + (v6 ? '[' + address + ']' : address) + ':' +
               std::to_string(port) + "\r\nContent-Length: " + std::to_string(state.size()) +
               "\r\n\r\n" + state;
    }
};

// Host: x is enough here because the status endpoint does not compare it with the listening
// address, unlike /sim/state; HTTP/1.1 only asks that there is one.
const std::string kStatusRequest = "GET /api/v2/status HTTP/1.1\r\nHost: x\r\n\r\n";

// The whole literal, NUL bytes inside it included.
template <std::size_t N>
std::string withNul(const char (&text)[N]) {
    return std::string(text, N - 1);
}

TEST_F(ServerFixture, TheProgramsClientInitialisesItWithCyrillicCredentials) {
    velmora::HttpClient client;
    // The quotation marks and the solidus have to be escaped in the JSON body, and the letters
    // need UTF-8, so a mistake in either would show as a 400.
    const QString token = QStringLiteral("фальшивый \"токен\"/1");

    // One client object serves all three requests; prepareRequest comes before the headers of
    // each, and the last goes out with no new Authorization header.
    client.prepareRequest();
    client.setHeader("Authorization", velmora::basicCredentials(QStringLiteral("кассир"),
                                                                QStringLiteral("неверный")));
    const velmora::HttpResponse refused =
        velmora::sendInitRequest(client, host(), velmora::initBody(token));
    EXPECT_EQ(refused.statusCode, 401);
    EXPECT_EQ(refused.reasonPhrase, QStringLiteral("Unauthorized"));

    client.prepareRequest();
    client.setHeader("Authorization",
                     velmora::basicCredentials(QString::fromStdString(options.profile),
                                               QString::fromStdString(options.password)));
    const velmora::HttpResponse accepted =
        velmora::sendInitRequest(client, host(), velmora::initBody(token));
    EXPECT_EQ(accepted.statusCode, 200);

    client.prepareRequest();
    const velmora::HttpResponse status = velmora::sendStatusRequest(client, host());
    ASSERT_EQ(status.statusCode, 200);
    auto doc = velmora::parseStatusAnswer(velmora::decodeInDeclaredCharset(status));
    ASSERT_TRUE(doc && doc->IsObject());
    // Shows that the accepted init took effect: with an initialisation time of zero the module is
    // ready by the next request.
    EXPECT_EQ(velmora::memberAsText(*doc, "status"), QStringLiteral("ready"));

    const auto lines = logLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(" 127.0.0.1:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" POST /api/v2/init 401 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[2].find(" GET /api/v2/status 200 "), std::string::npos) << lines[2];
    // Three forms of what must stay out of the log: the password, the word that both password and
    // token begin with, and the encoded credentials without their scheme. The middle one also
    // catches a token or password that was logged only in part.
    const std::string secrets[] = {
        options.password, "фальшивый",
        velmora::basicCredentials(QString::fromStdString(options.profile),
                                  QString::fromStdString(options.password))
            .toStdString()
            .substr(6)};
    for (const std::string& line : lines)
        for (const std::string& secret : secrets)
            EXPECT_TRUE(line.find(secret) == std::string::npos) << "a secret reached the log";
}

// The library sends the standard reason phrase of every status: the refusal is told apart
// by its body, which names the trading system.
TEST_F(ServerFixture, TheProgramsClientSeesTheRefusedTokensCodeAndReason) {
    velmora::HttpClient client;
    client.prepareRequest();
    client.setHeader("Authorization",
                     velmora::basicCredentials(QString::fromStdString(options.profile),
                                               QString::fromStdString(options.password)));
    const velmora::HttpResponse refused = velmora::sendInitRequest(
        client, host(), velmora::initBody(QString::fromLatin1(kDefaultRefusedToken)));
    EXPECT_EQ(refused.statusCode, 403);
    EXPECT_EQ(refused.reasonPhrase, QStringLiteral("Forbidden"));
    EXPECT_TRUE(refused.body.contains("refused the token")) << refused.body.toStdString();
    // The refusal must not have started an initialisation, which with a duration of zero would
    // already read as ready.
    EXPECT_EQ(sim->state(), State::NotConfigured);
}

// Sends requests that cannot be served, each on its own connection, then random bytes, and asks at
// the end for a normal status. An empty expected status line stands for a connection closed
// without an answer.
TEST_F(ServerFixture, GarbageAndUnboundedBodiesAreRefusedAndTheServerGoesOn) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* statusLine;
    };
    const Case cases[] = {
        // The library closes on a request line it cannot read, without an answer.
        {"garbage line", std::string("\x01\x02GARBAGE\xFF\r\n\r\n"), ""},
        {"chunked body",
         "POST /api/v2/init HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 411 Length Required"},
        {"body without length", "POST /api/v2/init HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 411 Length Required"},
        {"body over the limit",
         "POST /api/v2/init HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" +
             std::string(1000000, 'a'),
         "HTTP/1.1 413 Content Too Large"},
        {"header over the limit",
         "GET /api/v2/status HTTP/1.1\r\nHost: x\r\nX: " + std::string(100000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"unknown path", "GET /api/v3/status HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 404 Not Found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(raw(c.bytes), c.statusLine);
    }
    std::mt19937 random(7);
    for (int i = 0; i < 50; ++i) {
        // Between 1 and 3000 random bytes. The answers are not looked at, since they depend on the
        // bytes; what counts is that the server still works afterwards.
        std::string noise(1 + random() % 3000, '\0');
        for (char& ch : noise) ch = static_cast<char>(random() % 256);
        raw(noise + "\r\n\r\n");
    }
    EXPECT_EQ(raw(kStatusRequest), "HTTP/1.1 200 OK");
    // No garbage may have reached init or the switch in a form that changed the state.
    EXPECT_EQ(sim->state(), State::NotConfigured);
}

// Each row is raw bytes with the status line to expect and whether the connection stays open. The
// second part matters as much as the first: after a request whose end is in doubt, leftover bytes
// could be read as the next request, so such a connection is closed.
TEST_F(ServerFixture, ProtocolCases) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* statusLine;
        bool closes;  // the server ends the connection after the answer
    };
    const Case cases[] = {
        {"HTTP/1.0", "GET /api/v2/status HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", true},
        {"Connection: close",
         "GET /api/v2/status HTTP/1.1\r\nHost: x\r\nConnection: Keep-Alive, close\r\n\r\n",
         "HTTP/1.1 200 OK", true},
        {"bare line feeds and blank lines first", "\r\n\nGET /api/v2/status HTTP/1.1\nHost: x\n\n",
         "HTTP/1.1 200 OK", false},
        {"query string", "GET /api/v2/status?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
         false},
        {"percent-encoded path", "GET /api/v2/%73tatus HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK", false},
        {"absolute form", "GET http://127.0.0.1/api/v2/status HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 200 OK", false},
        {"a body on GET is read and dropped",
         "GET /api/v2/status HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
         "HTTP/1.1 200 OK", false},
        // As HTTP/1.1 requires (the library's strict mode, which a tool for testing clients
        // wants); the server of old took such requests.
        {"HTTP/1.1 without Host", "GET /api/v2/status HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
         true},
        {"HTTP/2.0", "GET /api/v2/status HTTP/2.0\r\n\r\n",
         "HTTP/1.1 505 HTTP Version Not Supported", true},
        {"lower-case version", "GET /api/v2/status http/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request",
         true},
        // The library reads these three as a lenient server would (the server of old refused
        // them): one reading only, so nothing for a loopback tool to fear.
        {"two blanks", "GET  /api/v2/status HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", false},
        {"folded header", "GET /api/v2/status HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n",
         "HTTP/1.1 200 OK", false},
        {"blank before the colon", "GET /api/v2/status HTTP/1.1\r\nHost: x\r\nX : y\r\n\r\n",
         "HTTP/1.1 200 OK", false},
        {"control character in a value",
         "GET /api/v2/status HTTP/1.1\r\nHost: x\r\nX: a\x01b\r\n\r\n", "HTTP/1.1 400 Bad Request",
         true},
        // Which Host a request is for must not depend on who reads it: the switch trusts it.
        {"two Host headers",
         "GET /api/v2/status HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n",
         "HTTP/1.1 400 Bad Request", true},
        // The library ends the value at the NUL, so the rest is never read as part of it.
        {"NUL in a value", withNul("GET /api/v2/status HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n"),
         "HTTP/1.1 200 OK", false},
        {"two different lengths",
         "POST /api/v2/init HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: "
         "3\r\n\r\nabc",
         "HTTP/1.1 400 Bad Request", true},
        {"signed length", "POST /api/v2/init HTTP/1.1\r\nHost: x\r\nContent-Length: +2\r\n\r\nab",
         "HTTP/1.1 400 Bad Request", true},
        {"length past 64 bits",
         "POST /api/v2/init HTTP/1.1\r\nHost: x\r\nContent-Length: "
         "99999999999999999999999\r\n\r\n",
         "HTTP/1.1 413 Content Too Large", true},
        {"request line over 8 KiB",
         "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 414 URI Too Long", true},
        // The library waits for the rest of a line until the connection's memory is full
        // (24 KiB), not for the 8 KiB that a complete line is held to.
        {"request line over the connection's memory, unfinished", "GET /" + std::string(30000, 'a'),
         "HTTP/1.1 414 URI Too Long", true},
        {"wrong method", "PUT /api/v2/status HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed", false},
    };
    // The fixed-length date form of HTTP. The pattern checks shape, not calendar sense, and its
    // seconds go past 59 so that a leap second would still match.
    const std::regex imfFixdate(
        "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
        "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
        "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
        "GMT");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = raw::connectLoopback(port);
        raw::sendAll(fd, c.bytes);
        const raw::RawAnswer answer = raw::readAnswer(fd);
        EXPECT_EQ(answer.statusLine(), c.statusLine);
        EXPECT_TRUE(answer.complete);
        EXPECT_TRUE(std::regex_match(answer.header("Date"), imfFixdate)) << answer.header("Date");
        // Announcing the end and ending it must agree: the header is expected exactly in the rows
        // that close, and the next check then waits for the close itself.
        EXPECT_EQ(answer.header("Connection") == "close", c.closes);
        if (c.closes) {
            EXPECT_TRUE(raw::closedWithin(fd, 5s));
        }
        close(fd);
    }
    EXPECT_EQ(raw(kStatusRequest), "HTTP/1.1 200 OK");
}

TEST_F(ServerFixture, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
    const int fd = raw::connectLoopback(port);
    // Four requests go out in one write before anything is read. The switch among them sits
    // between two looks at the status, so the answers show that requests were also carried out in
    // order and not just answered in order.
    raw::sendAll(fd, kStatusRequest + "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n" +
                         stateRequest("ready") + "HEAD /api/v2/status HTTP/1.1\r\nHost: x\r\n\r\n");
    // Holds bytes read beyond the end of one answer. The same string must go into each later call
    // on this connection, since part of the next answer may already be in it.
    std::string pending;
    const raw::RawAnswer first = raw::readAnswer(fd, pending);
    EXPECT_EQ(first.statusLine(), "HTTP/1.1 200 OK");
    EXPECT_NE(first.body.find("\"not_configured\""), std::string::npos) << first.body;
    const raw::RawAnswer second = raw::readAnswer(fd, pending);
    EXPECT_EQ(second.statusLine(), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(second.header("Content-Type"), "text/plain; charset=utf-8");
    const raw::RawAnswer third = raw::readAnswer(fd, pending);
    EXPECT_EQ(third.statusLine(), "HTTP/1.1 200 OK");
    EXPECT_EQ(third.body, "ready\n");
    // HEAD: the length of the body it would have, and no body before the next answer.
    const raw::RawAnswer head = raw::readAnswer(fd, pending, true);
    EXPECT_EQ(head.statusLine(), "HTTP/1.1 200 OK");
    // A HEAD answer has to declare the size the body would have. Taking that size as a body to
    // read would swallow the next answer, which is why the reader is told that this was a HEAD.
    EXPECT_NE(head.header("Content-Length"), "0");
    raw::sendAll(fd, kStatusRequest);
    const raw::RawAnswer last = raw::readAnswer(fd, pending);
    EXPECT_EQ(last.statusLine(), "HTTP/1.1 200 OK");
    // The first status said not_configured; the pipelined switch has changed it by now.
    EXPECT_NE(last.body.find("\"ready\""), std::string::npos) << last.body;
    EXPECT_FALSE(raw::closedWithin(fd, 200ms)) << "kept alive";
    close(fd);

    // A burst in one go: every answer, in order, on the same connection.
    const int burst = raw::connectLoopback(port);
    std::string requests;
    for (int i = 0; i < 1000; ++i)
        requests +=
            "GET /" + std::string(i % 2 ? "api/v2/status" : "x") + " HTTP/1.1\r\nHost: x\r\n\r\n";
    raw::sendAll(burst, requests);
    // This is another connection, so leftovers of the first must not be taken for its first
    // answer.
    pending.clear();
    int inOrder = 0;
    for (int i = 0; i < 1000; ++i) {
        const std::string line = raw::readAnswer(burst, pending).statusLine();
        // Requests alternate between an unknown path and the status, so an answer lost or swapped
        // shifts the pattern. The comparison binds tighter than the conditional, and the line adds
        // 1 for each match.
        inOrder += line == (i % 2 ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") ? 1 : 0;
    }
    EXPECT_EQ(inOrder, 1000);
    close(burst);
}

// Connections that send one byte now and then and never finish their request.
struct Drippers {
    // One slow connection: cut is set once the server has closed or reset it, and got keeps any
    // bytes the server sent before that.
    struct One {
        int fd = -1;
        bool cut = false;
        std::string got;
    };
    std::vector<One> connections;

    // Half of them drip into their headers, half into a body of declared length.
    Drippers(int port, int count) {
        for (int i = 0; i < count; ++i) {
            One one;
            one.fd = raw::connectLoopback(port);
            // The odd ones leave out the blank line that ends the headers. The even ones finish
            // their headers and declare 60000 bytes of body; at one byte every 50 ms, a run of 8 s
            // sends about 160 of them, so the body stays unfinished.
            raw::sendAll(one.fd, i % 2 ? "GET /api/v2/status HTTP/1.1\r\nHost: x\r\n"
                                       : "POST /api/v2/init HTTP/1.1\r\nHost: x\r\n"
                                         "Content-Length: 60000\r\n\r\n");
            connections.push_back(one);
        }
    }
    ~Drippers() {
        for (One& one : connections) close(one.fd);
    }
    // Drips one header byte per connection every 50 ms until every connection is cut or
    // the time is over.
    void dripFor(std::chrono::milliseconds total) {
        const auto end = std::chrono::steady_clock::now() + total;
        while (std::chrono::steady_clock::now() < end) {
            bool anyLeft = false;
            for (One& one : connections) {
                // A connection once cut is left alone; its descriptor stays open until the
                // destructor, so it is closed only there.
                if (one.cut) continue;
                pollfd p{one.fd, POLLIN, 0};
                // The zero time-out makes this a look without waiting, so one quiet connection
                // does not hold up the drips of the others.
                if (poll(&p, 1, 0) > 0) {
                    char buffer[512];
                    const ssize_t n = recv(one.fd, buffer, sizeof buffer, 0);
                    // Zero means that the server closed in an orderly way and a negative value
                    // that it reset the connection; both count as cut.
                    if (n <= 0) {
                        one.cut = true;
                        continue;
                    }
                    one.got.append(buffer, static_cast<std::size_t>(n));
                }
                // MSG_NOSIGNAL is needed because writing to a connection the server has closed
                // would otherwise raise SIGPIPE and end the whole test program.
                if (send(one.fd, "a", 1, MSG_NOSIGNAL) != 1) {
                    one.cut = true;
                    continue;
                }
                anyLeft = true;
            }
            // Ends the run as soon as nothing is left to drip into, so the full time is spent only
            // when the server fails to cut a connection.
            if (!anyLeft) return;
            std::this_thread::sleep_for(50ms);
        }
    }
};

TEST_F(ServerFixture, SlowDripsDoNotStopANormalRequestAndAreCutAtTheDeadline) {
    Limits limits;
    // Short enough to pass while the drippers still send. A byte arrives every 50 ms, about ten
    // within the deadline, so a limit on silence alone would not end these connections.
    limits.requestDeadline = 500ms;  // 10 s in production
    start(limits);
    Drippers drippers(port, 12);
    std::thread dripping([&] { drippers.dripFor(8s); });
    std::this_thread::sleep_for(100ms);  // the drippers hold their connections first
    // Sent while the drippers are still within their deadline, so it shows that reading twelve
    // unfinished requests does not hold up a complete one.
    const raw::RawAnswer answer = raw::exchange(port, kStatusRequest, 3s);
    EXPECT_EQ(answer.statusLine(), "HTTP/1.1 200 OK");
    // The connections are written by the dripping thread, so they may be read only after it has
    // ended.
    dripping.join();
    // Cut without an answer: the library cannot answer a request it is still reading (the
    // server of old sent 408 first), and its own time-out counts idle time only, which a
    // byte every 50 ms never reaches: the deadline is the server's.
    for (const auto& one : drippers.connections) {
        EXPECT_TRUE(one.cut) << "a connection that never finished its request is still open";
        EXPECT_EQ(one.got, "");
    }
    EXPECT_EQ(raw(kStatusRequest), "HTTP/1.1 200 OK");
    EXPECT_EQ(logLines().size(), 2u) << "one line per answer, and the drippers got none";
}

TEST_F(ServerFixture, SilentConnectionsBeyondTheCapDoNotStopANormalRequest) {
    Limits limits;
    limits.maxConnections = 4;  // 64 in production; the deadline stays 10 s
    start(limits);
    std::vector<int> silent;
    for (int i = 0; i < 8; ++i) silent.push_back(raw::connectLoopback(port));
    // Gives the server time to accept the silent connections, so that the normal one arrives when
    // the places are already taken.
    std::this_thread::sleep_for(100ms);
    const raw::RawAnswer answer = raw::exchange(port, kStatusRequest, 3s);
    EXPECT_EQ(answer.statusLine(), "HTTP/1.1 200 OK");
    // Nine connections into four places: the oldest silent ones made room.
    int closed = 0;
    for (int fd : silent) closed += raw::closedWithin(fd, 100ms) ? 1 : 0;
    // Nine connections for four places leave at least five to be closed. The count is a lower
    // bound, since the normal connection gives its place back when it is done.
    EXPECT_GE(closed, 5);
    for (int fd : silent) close(fd);
}

TEST_F(ServerFixture, HeaderFloodsAreAnswered431AndTheConnectionClosed) {
    // Makes a request with the given number of extra header lines besides Host. Each has a name of
    // its own, so none can be refused or merged as a repeat.
    auto withHeaders = [](int count, std::size_t valueBytes) {
        std::string request = "GET /api/v2/status HTTP/1.1\r\nHost: x\r\n";
        for (int i = 0; i < count; ++i)
            request += "X-" + std::to_string(i) + ": " + std::string(valueBytes, 'v') + "\r\n";
        return request + "\r\n";
    };
    struct Case {
        const char* what;
        std::string bytes;
        const char* statusLine;
    };
    const char* const k431 = "HTTP/1.1 431 Request Header Fields Too Large";
    // The pairs mark two limits. Host and 99 lines make 100 and pass, one more is refused. Two
    // values of 8000 bytes stay below the 16384 bytes of 16 KiB, while three of 6000 go past it.
    // The unfinished row is cut inside its last value, so no blank line ever arrives.
    const Case cases[] = {
        {"Host and 99 short lines", withHeaders(99, 1), "HTTP/1.1 200 OK"},
        {"Host and 100 short lines", withHeaders(100, 1), k431},
        {"just under 16 KiB", withHeaders(2, 8000), "HTTP/1.1 200 OK"},
        {"three lines of 6000 bytes", withHeaders(3, 6000), k431},
        {"one line of 100000 bytes", withHeaders(1, 100000), k431},
        {"two megabytes of short lines", withHeaders(150000, 1), k431},
        // The library waits for the rest until the connection's memory (24 KiB) is full.
        {"unfinished, 30 KiB", withHeaders(6, 5000).substr(0, 30000), k431},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = raw::connectLoopback(port);
        raw::sendAll(fd, c.bytes);
        const raw::RawAnswer answer = raw::readAnswer(fd);
        EXPECT_EQ(answer.statusLine(), c.statusLine);
        // Only a refusal has to close the connection; the rows within the limits keep theirs.
        if (answer.statusLine() == k431) {
            EXPECT_EQ(answer.header("Connection"), "close");
            EXPECT_TRUE(raw::closedWithin(fd, 5s));
        }
        close(fd);
    }
    EXPECT_EQ(raw(kStatusRequest), "HTTP/1.1 200 OK");
}

// Another program (or a page in a browser) sends status requests to a busy module as fast
// as it can and keeps every connection open for its late answer. Those waiting connections
// must not take every slot: the user's own requests from another address, and the
// switch from any address, are still answered.
TEST_F(ServerFixture, AFloodWaitingForLateAnswersStarvesNeitherOtherPeersNorTheSwitch) {
    // Each status answer now waits two seconds and holds its connection for that time. Set before
    // start, because the simulator gets its options there.
    options.busy = 2s;
    start(Limits{});  // 64 connections, as in production
    constexpr int kFlood = 300;
    std::vector<int> flood;
    std::thread flooding([&] {
        for (int i = 0; i < kFlood; ++i) {
            const int fd = raw::connectV4("127.0.0.1", port, "127.0.0.2");
            if (fd >= 0) raw::sendAll(fd, kStatusRequest);
            // Failed connections are stored as well, as negative numbers, so the closing loop has
            // to skip them. The vector is filled by this thread and read only after the join.
            flood.push_back(fd);
            std::this_thread::sleep_for(5ms);
        }
    });
    // At one connection every 5 ms this lets through about 80, more than the 64 places.
    std::this_thread::sleep_for(400ms);  // past the cap by now

    // Seven status requests of the user's, seven switches: three from the user's address, four
    // from the flood's own.
    std::vector<std::pair<std::string, std::thread>> legitimate;
    // Sized before the threads start: each writes only its own element and the vector does not
    // grow, so no lock is needed.
    std::vector<std::string> answers(14);
    for (int i = 0; i < 14; ++i) {
        const bool status = i % 2 == 0;
        // Even numbers ask for the status from the user's address. Of the odd ones 1, 5, 9 and 13
        // switch from the flood's address and 3, 7 and 11 from the user's.
        const std::string from = !status && i % 4 == 1 ? "127.0.0.2" : "127.0.0.1";
        const std::string bytes = status ? kStatusRequest : stateRequest("not_configured");
        legitimate.emplace_back(
            (status ? "status from " : "switch from ") + from,
            std::thread([this, &answers, i, from, bytes] {
                // The time-out has to leave room for the two seconds that a busy module takes
                // before it answers a status.
                answers[i] = raw::exchangeOn(raw::connectV4("127.0.0.1", port, from), bytes, 8s)
                                 .statusLine();
            }));
        // Spreads the fourteen requests over about 840 ms, so they arrive while the flood, which
        // takes at least 1.5 s, is still going on.
        std::this_thread::sleep_for(60ms);
    }
    for (auto& [what, thread] : legitimate) thread.join();
    flooding.join();
    for (int i = 0; i < 14; ++i) {
        SCOPED_TRACE(legitimate[i].first);
        EXPECT_EQ(answers[i], "HTTP/1.1 200 OK");
    }

    // The flood's oldest waiting connections made room: 503 and closed.
    int made = 0;
    for (const std::string& line : logLines())
        made += line.find(" 127.0.0.2:") != std::string::npos &&
                line.find(" GET /api/v2/status 503 ") != std::string::npos;
    // At most 64 of the 300 can hold a place at a time, and the flood is sent faster than the
    // first answers fall due, so at least 236 must have been turned away. Counting by address
    // leaves the user's own requests out.
    EXPECT_GE(made, kFlood - 64);
    for (int fd : flood)
        if (fd >= 0) close(fd);
}

TEST_F(ServerFixture, ABusyModuleAnswersLateWhileTheAdminsSwitchAnswersAtOnce) {
    // Long enough for the switch to arrive within the delay. No time is measured: the order shows
    // in the content, as the late status names a state that only the later request could have set.
    options.busy = 1500ms;
    start(Limits{});
    const int fd = raw::connectLoopback(port);
    raw::sendAll(fd, kStatusRequest);
    // Sent after the status request, answered before it: the status answer is made when
    // the delay is over and so shows the state set meanwhile.
    const raw::RawAnswer switched = raw::exchange(port, stateRequest("failure"), 10s);
    EXPECT_EQ(switched.body, "failure\n");
    const raw::RawAnswer late = raw::readAnswer(fd, 10s);
    close(fd);
    EXPECT_EQ(late.statusLine(), "HTTP/1.1 200 OK");
    EXPECT_NE(late.body.find("\"status\":\"failure\""), std::string::npos) << late.body;
}

TEST_F(ServerFixture, TheAdminsSwitchAnswersLoopbackPeersOnIPv6Too) {
    start(Limits{}, "::1");
    velmora::HttpClient client;
    client.prepareRequest();
    const velmora::HttpResponse status =
        velmora::sendStatusRequest(client, QStringLiteral("http://[::1]:%1").arg(port));
    EXPECT_EQ(status.statusCode, 200);

    const int fd = raw::connectLoopback(port, true);
    ASSERT_GE(fd, 0);
    raw::sendAll(fd, stateRequest("ready", "::1"));
    EXPECT_EQ(raw::readAnswer(fd).body, "ready\n");
    close(fd);
    EXPECT_EQ(sim->state(), State::Ready);
}

TEST_F(ServerFixture, TheLogNamesItsSizes) {
    raw(kStatusRequest);
    raw(stateRequest("ready"));
    raw("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
    // The path part allows only lower-case letters, digits and slashes, which fits the three
    // requests above; a request with a query or capitals would need a wider pattern.
    const std::regex line(
        "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6}Z 127\\.0\\.0\\.1:[0-9]+ "
        "(GET|POST) /[a-z0-9/]+ [0-9]{3} request-body=[0-9]+ answer-body=[0-9]+");
    const auto lines = logLines();
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
    // The sizes count body bytes only: ready is 5 bytes and its answer has a line break more, so
    // 6. The text for an unknown path has 16 characters and a line break, so 17.
    EXPECT_NE(lines[1].find(" POST /sim/state 200 request-body=5 answer-body=6"), std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find(" GET /nowhere 404 request-body=0 answer-body=17"), std::string::npos)
        << lines[2];
}

// The server layer itself, as the exporter is to use it: a handler that sees the whole
// request and answers later from a thread of its own.
struct LayerFixture : ::testing::Test {
    std::unique_ptr<velmora::lmsim::LoopServer> server;
    std::thread serving;
    int port = 0;

    void start(velmora::httpserver::Handlers handlers, Limits limits = {}) {
        // The handlers usually refer to variables of the test, which must stay alive as long as
        // requests can still reach them. TearDown runs only after the test's body has ended, so a
        // test with requests still open has to stop the server itself.
        server = std::make_unique<velmora::lmsim::LoopServer>(std::move(handlers), limits);
        port = server->listen("127.0.0.1", 0);
        serving = std::thread([this] { server->run(); });
    }
    // May run twice: a test can call it to stop the server early, and the framework calls it again
    // at the end, when there is nothing left to stop.
    void TearDown() override {
        if (server) server->stop();
        if (serving.joinable()) serving.join();
        server.reset();
    }
};

TEST_F(LayerFixture, AHandlerSeesTheWholeRequestAndAnswersFromAnotherThread) {
    std::mutex lock;
    std::optional<Request> seen;
    std::vector<std::thread> workers;
    velmora::httpserver::Handlers handlers;
    handlers.handle = [&](const Request& request, velmora::httpserver::Responder responder) {
        std::lock_guard guard(lock);
        seen = request;
        // The responder is captured by value, so it outlives the handler's call and can answer
        // from the worker thread later.
        workers.emplace_back([responder] {
            std::this_thread::sleep_for(100ms);
            responder.send({202, "text/plain", "later\n", {{"X-Probe", "1"}}, false});
            // Only the first answer counts. Had this one been written to the connection as well,
            // the client would see it as the answer to a request it never sent.
            responder.send({500, "text/plain", "a second answer is dropped\n", {}, false});
        });
    };
    start(handlers);
    const int fd = raw::connectV4("127.0.0.1", port);
    const raw::RawAnswer answer = raw::exchangeOn(
        fd,
        "POST /probe%2Fx?target=http%3A%2F%2Fa&target=b&flag&e= HTTP/1.1\r\nHost: h:1\r\n"
        "X-Twice: 1\r\nx-twice: 2\r\nContent-Length: 3\r\n\r\nabc");
    EXPECT_EQ(answer.statusLine(), "HTTP/1.1 202 Accepted");
    EXPECT_EQ(answer.header("X-Probe"), "1");
    EXPECT_EQ(answer.body, "later\n");
    for (std::thread& worker : workers) worker.join();

    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->method, "POST");
    // The target is kept as sent, with its escapes and query, while the path is decoded and has no
    // query: %2F becomes a slash there. A handler that needs the difference has to look at the
    // target.
    EXPECT_EQ(seen->target, "/probe%2Fx?target=http%3A%2F%2Fa&target=b&flag&e=");
    EXPECT_EQ(seen->path, "/probe/x");
    EXPECT_EQ(seen->version, "HTTP/1.1");
    // Repeated names give all their values in order, decoded. A name without an equals sign and
    // one with nothing after it both give one empty value, and a name that is absent gives an
    // empty list.
    EXPECT_EQ(seen->queryValues("target"), (std::vector<std::string>{"http://a", "b"}));
    EXPECT_EQ(seen->queryValues("flag"), (std::vector<std::string>{""}));
    EXPECT_EQ(seen->queryValues("e"), (std::vector<std::string>{""}));
    EXPECT_EQ(seen->queryValues("none"), (std::vector<std::string>{}));
    ASSERT_NE(seen->header("x-TWICE"), nullptr);
    // Lookup ignores case and returns the first of several headers. The list still holds both:
    // Host, the two spellings of X-Twice and Content-Length make the four counted below.
    EXPECT_EQ(*seen->header("x-TWICE"), "1");
    EXPECT_EQ(seen->headers.size(), 4u);
    EXPECT_TRUE(seen->hasContentLength);
    EXPECT_EQ(seen->body, "abc");
    EXPECT_EQ(seen->peer.host, "127.0.0.1");
    EXPECT_TRUE(seen->peer.loopback);
    // The peer's port is the one the system chose for the client, so it differs from the port the
    // server listens on; both ends have the same address.
    EXPECT_NE(seen->peer.port, port);
    EXPECT_EQ(seen->local.hostPort(), "127.0.0.1:" + std::to_string(port));
}

// Late answers whose connection has gone, a handler that throws, and a stop while answers
// are pending: dropped, 500, and nothing left behind (the sanitizer build checks the last).
TEST_F(LayerFixture, LateAnswersToGoneConnectionsAreDroppedAndAThrowIsA500) {
    // Atomic because the answers are made outside the test's own thread, while the test reads the
    // count.
    std::atomic<int> made{0};
    std::vector<velmora::httpserver::Responder> kept;
    std::mutex lock;
    velmora::httpserver::Handlers handlers;
    handlers.handle = [&](const Request& request, velmora::httpserver::Responder responder) {
        if (request.path == "/throw") throw std::runtime_error("handler failed");
        if (request.path == "/never") {
            std::lock_guard guard(lock);
            // Keeps the responder beyond the request, so the test decides when, if at all, an
            // answer is sent.
            kept.push_back(responder);  // answered after the peer has gone, or never
            return;
        }
        // The function is called when the delay is over and not when it is set, so the count shows
        // how many answers were really made.
        responder.sendAfter(request.path == "/soon" ? 50ms : 300ms, [&made](const Request&) {
            ++made;
            return Response{200, "text/plain", "made\n", {}, false};
        });
    };
    start(handlers);
    EXPECT_EQ(raw::exchange(port, "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n").statusLine(),
              "HTTP/1.1 500 Internal Server Error");

    const int late = raw::connectLoopback(port);
    raw::sendAll(late, "GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
    const int never = raw::connectLoopback(port);
    raw::sendAll(never, "GET /never HTTP/1.1\r\nHost: x\r\n\r\n");
    // Both requests must have arrived before the connections are closed. 100 ms is also well below
    // the 300 ms that /late waits, so its answer is still to come.
    std::this_thread::sleep_for(100ms);
    close(late);  // gone before its answer is made; the server learns it on the attempt
    close(never);
    EXPECT_EQ(raw::exchange(port, "GET /soon HTTP/1.1\r\nHost: x\r\n\r\n").body, "made\n");
    // Lets the 300 ms of /late run out while its peer is gone, so the dropped answer happens
    // before the checks below.
    std::this_thread::sleep_for(400ms);
    {
        std::lock_guard guard(lock);
        ASSERT_EQ(kept.size(), 1u);
        kept.front().send({200, "text/plain", "too late\n", {}, false});
    }
    // A normal request again, to show that neither the dropped answers nor the exception have
    // harmed the server.
    EXPECT_EQ(raw::exchange(port, "GET /soon HTTP/1.1\r\nHost: x\r\n\r\n").body, "made\n");

    // One more waits when the server stops; a responder kept past the server is harmless.
    const int pending = raw::connectLoopback(port);
    raw::sendAll(pending, "GET /never HTTP/1.1\r\nHost: x\r\n\r\n");
    // The request must have reached the handler, so that it is really waiting for its answer when
    // the server stops.
    std::this_thread::sleep_for(100ms);
    // Stops and destroys the server while a responder for an open connection still exists. It also
    // has to come before the variables that the handler refers to go out of scope.
    TearDown();
    EXPECT_TRUE(raw::closedWithin(pending, 2s));
    close(pending);
    std::lock_guard guard(lock);
    // One of these has been used already and the other belongs to a server that no longer exists;
    // in both cases send must do nothing.
    for (const auto& responder : kept) responder.send({200, "text/plain", "gone\n", {}, false});
    // The two answers to /soon are certain. The one to /late may or may not be made, depending on
    // whether the server has noticed that the peer is gone.
    EXPECT_GE(made, 2);
}

// The fleet's plan, without sockets.
TEST(LmSimFleet, ThePlanFollowsFromTheSeedWithExactShares) {
    // An odd size and a broken percentage, so that the shares have to be rounded: 10 percent of
    // 103 is 10.3 and 25.5 percent is 26.265.
    FleetOptions options;
    options.count = 103;
    options.base = "127.9.0.250";
    options.silentPercent = 10;
    options.slowPercent = 25.5;
    options.seed = 42;
    constexpr std::int64_t start = 1'700'000'000'000;
    const std::vector<FleetModule> plan = planFleet(options, std::nullopt, start);
    ASSERT_EQ(plan.size(), 103u);

    std::map<std::string, int> states;
    int silent = 0, slow = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const FleetModule& m = plan[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(v4Text(m.address), i < 6 ? "127.9.0." + std::to_string(250 + i)
                                           : "127.9.1." + std::to_string(i - 6));
        EXPECT_TRUE(isValidInn(m.inn)) << m.inn;
        // A module is silent or slow but not both, since a module that gives no answer cannot give
        // a late one; this is also why the two percentages may not add up to more than 100.
        EXPECT_FALSE(m.silent && m.slow);
        silent += m.silent;
        slow += m.slow;
        ++states[stateName(m.state)];
        const bool synchronised = m.state == State::Ready || m.state == State::SyncError;
        EXPECT_EQ(m.lastSyncMs.has_value(), synchronised);
        if (m.lastSyncMs) {
            EXPECT_LE(*m.lastSyncMs, start);
            // The invented times lie within the last 48 hours before the start and not after it.
            EXPECT_GT(*m.lastSyncMs, start - 48LL * 3600 * 1000);
        }
    }
    EXPECT_EQ(silent, 10);  // 10.3 rounded
    EXPECT_EQ(slow, 26);    // 26.265 rounded
    ASSERT_EQ(states.size(), 5u);
    for (const auto& [state, count] : states) {
        // 103 modules over five states give 20 each with three left over, so no state may have
        // fewer than 20 or more than 21.
        EXPECT_GE(count, 20) << state;
        EXPECT_LE(count, 21) << state;
    }

    // Joins the manifest lines into one text, so comparing two plans covers each value the
    // manifest shows, in order.
    auto fingerprint = [](const std::vector<FleetModule>& p) {
        std::string all;
        for (const FleetModule& m : p) all += manifestLine(m, "v") + '\n';
        return all;
    };
    EXPECT_EQ(fingerprint(planFleet(options, std::nullopt, start)), fingerprint(plan));
    options.seed = 43;
    // Another seed must change something, or the plan would not depend on it. The shares stay the
    // same; only their distribution differs.
    EXPECT_NE(fingerprint(planFleet(options, std::nullopt, start)), fingerprint(plan));

    // --state: every module in it, synchronised at the start.
    for (const FleetModule& m : planFleet(options, State::Ready, start)) {
        EXPECT_EQ(m.state, State::Ready);
        EXPECT_EQ(m.lastSyncMs, start);
    }
    // The fields drawn at random are overwritten, so the expected line does not depend on the
    // seed; the address is the base itself. A missing sync is written as null here, whereas the
    // status answer leaves the member out.
    FleetModule one = plan.front();
    one.port = 5995;
    one.inn = "7707083893";
    one.lastSyncMs.reset();
    one.state = State::Failure;
    one.silent = true;
    one.slow = false;
    EXPECT_EQ(manifestLine(one, "1.0.0-sim"),
              R"({"url":"http://127.9.0.250:5995","state":"failure","version":"1.0.0-sim",)"
              R"("inn":"7707083893","lastSync":null,"slow":false,"silent":true})");
}

// The real program, started as a user starts it: its standard output read line by line.
struct SimProgram {
    // Process and pipe start as -1, so the destructor can tell what was never opened when the
    // constructor returns early.
    pid_t pid = -1;
    int out = -1;
    std::string pending;

    // Standard error goes to the file `errors`.
    explicit SimProgram(std::vector<std::string> args, const std::string& errors = "/dev/null") {
        args.insert(args.begin(), LMSIM_PROGRAM);
        // The pointers lead into the strings of args, so they are taken only after the program's
        // name has been inserted, and args must not change until the process is spawned. The list
        // has to end with a null pointer.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int pipeFds[2];
        // With O_CLOEXEC neither end of the pipe is inherited as such. The copy made onto standard
        // output does not have the flag and is the only one the child keeps.
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // posix_spawn returns an error number, and after a failure the value in pid is
        // unspecified; it is set back to -1 so that no signal goes to some other process.
        if (posix_spawn(&pid, LMSIM_PROGRAM, &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must give up its writing end. If it stayed open, reading would not see the
        // end of the output when the program exits, and line would wait for its whole time-out.
        close(pipeFds[1]);
        out = pipeFds[0];
    }
    ~SimProgram() {
        // The guard matters: kill with -1 would signal every process the user may signal. Waiting
        // afterwards clears the ended child from the process table.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
    // The next line without its line break; empty after the time-out.
    std::string line(std::chrono::milliseconds timeout = 10s) {
        // One deadline for the whole line: output that arrives in small pieces does not extend the
        // wait.
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (pending.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            pollfd p{out, POLLIN, 0};
            // The remaining time is checked before poll is called, because a negative time-out
            // would make poll wait without end.
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            char buffer[4096];
            const ssize_t n = read(out, buffer, sizeof buffer);
            // The end of the output gives an empty result as well, so a caller cannot tell it from
            // a time-out or from a blank line.
            if (n <= 0) return {};
            pending.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string first = pending.substr(0, pending.find('\n'));
        // Removes the line and its break, and keeps what was read beyond it for the next call.
        pending.erase(0, first.size() + 1);
        return first;
    }
    // Sends the signal and waits for the exit code; -1 when it did not exit normally.
    int stop(int signalNumber = SIGTERM) {
        kill(pid, signalNumber);
        int status = 0;
        waitpid(pid, &status, 0);
        // The process has been waited for, so its number may be given to another one; the reset
        // keeps the destructor from signalling it.
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

std::string statusBody(const std::string& address, int port) {
    return raw::exchangeOn(raw::connectV4(address, port),
                           "GET /api/v2/status HTTP/1.1\r\nHost: " + address + "\r\n\r\n")
        .body;
}

TEST(LmSimProgram, TheFirstLinesNameBothVersionsAndThePidThatSignalsReach) {
    // Port 0 lets the system choose a free port, so runs in parallel do not collide; the real
    // number has to be read from the first line.
    SimProgram sim({"--listen", "127.0.0.1:0", "--profile", "shop", "--password", "fake-pass"});
    ASSERT_GT(sim.pid, 0);
    const std::string first = sim.line();
    std::smatch match;
    // The dots of the version are escaped, or each would match any character and a wrong version
    // could pass.
    ASSERT_TRUE(std::regex_match(
        first, match,
        std::regex("velmora-lm-sim " +
                   std::regex_replace(std::string(VELMORA_VERSION), std::regex("\\."), "\\.") +
                   " \\(simulated module version 1\\.0\\.0-sim\\) listening on "
                   "http://127\\.0\\.0\\.1:([0-9]+)")))
        << first;
    const int port = std::stoi(match[1]);
    EXPECT_EQ(sim.line(), "pid:      " + std::to_string(sim.pid));
    EXPECT_EQ(sim.line(), "profile:  shop");
    // A password given by the user is not repeated on the output; the line only says where it came
    // from.
    EXPECT_EQ(sim.line(), "password: (as given by --password)");
    EXPECT_EQ(sim.line(), "state:    not_configured");

    // The pid printed is the one that SIGUSR1 steps.
    kill(sim.pid, SIGUSR1);
    std::string body;
    // The signal takes effect at some time after kill returns, so the status is asked for up to 50
    // times with 20 ms between, about one second in all.
    for (int i = 0; i < 50 && body.find("initialization") == std::string::npos; ++i) {
        std::this_thread::sleep_for(20ms);
        body = statusBody("127.0.0.1", port);
    }
    EXPECT_NE(body.find("\"status\":\"initialization\""), std::string::npos) << body;
    EXPECT_EQ(sim.stop(SIGHUP), 0);
}

// Starts seven modules in one process and compares each with its manifest entry. 30 percent of 7
// is 2.1 and 15 percent is 1.05, so two are silent and one is slow; the other four answer
// normally, which makes five answers in all.
TEST(LmSimProgram, AFleetListsItsModulesAndEachAnswersAsItsManifestSays) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string hosts = dir.filePath("hosts").toStdString();
    const std::string manifest = dir.filePath("manifest.jsonl").toStdString();
    SimProgram sim({"--fleet",
                    "7",
                    "--fleet-base",
                    "127.77.0.1",
                    "--listen",
                    "127.0.0.1:0",
                    "--fleet-silent",
                    "30",
                    "--fleet-slow",
                    "15",
                    "--fleet-slow-seconds",
                    "1",
                    "--fleet-seed",
                    "5",
                    "--fleet-hosts",
                    hosts,
                    "--fleet-manifest",
                    manifest,
                    "--profile",
                    "shop",
                    "--password",
                    "fake-pass"});
    ASSERT_GT(sim.pid, 0);
    const std::string first = sim.line();
    ASSERT_TRUE(std::regex_search(first, std::regex("listening on 7 addresses, "
                                                    "http://127\\.77\\.0\\.1:[0-9]+ to "
                                                    "http://127\\.77\\.0\\.7:[0-9]+$")))
        << first;
    EXPECT_EQ(sim.line(), "pid:      " + std::to_string(sim.pid));
    // The profile and password lines are passed over here; they have to be read to reach the state
    // line.
    sim.line();
    sim.line();
    EXPECT_EQ(sim.line(), "state:    spread over the five (seed 5); 1 slow (1 s late), 2 silent");

    std::ifstream hostsIn(hosts), manifestIn(manifest);
    std::string url, entry;
    std::set<std::string> states;
    int silent = 0, slow = 0, answered = 0;
    while (std::getline(manifestIn, entry)) {
        // Both files are read in step, so this checks at once that they list the modules in the
        // same order and that the hosts file is not shorter.
        ASSERT_TRUE(std::getline(hostsIn, url));
        SCOPED_TRACE(entry);
        rapidjson::Document m;
        m.Parse(entry.c_str());
        ASSERT_TRUE(m.IsObject());
        EXPECT_EQ(m["url"].GetString(), url);
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(url, parts, std::regex("http://([0-9.]+):([0-9]+)")));
        const std::string address = parts[1];
        const int port = std::stoi(parts[2]);
        // Taken before the silent ones are skipped, because all seven modules count for the spread
        // over the five states.
        states.insert(m["state"].GetString());

        const int fd = raw::connectV4(address, port);
        ASSERT_GE(fd, 0) << "even a silent module takes the connection";
        const auto asked = std::chrono::steady_clock::now();
        const raw::RawAnswer answer =
            raw::exchangeOn(fd, "GET /api/v2/status HTTP/1.1\r\nHost: " + address + "\r\n\r\n",
                            m["silent"].GetBool() ? 700ms : 5s);
        // For a silent module the exchange runs into its time-out of 700 ms, kept short since
        // nothing is expected; the others get 5 s, enough for the slow one.
        const auto took = std::chrono::steady_clock::now() - asked;
        if (m["silent"].GetBool()) {
            ++silent;
            EXPECT_EQ(answer.head, "") << "a silent module never answers";
            continue;
        }
        ++answered;
        ASSERT_EQ(answer.statusLine(), "HTTP/1.1 200 OK");
        rapidjson::Document status;
        status.Parse(answer.body.c_str());
        ASSERT_TRUE(status.IsObject()) << answer.body;
        EXPECT_STREQ(status["status"].GetString(), m["state"].GetString());
        EXPECT_STREQ(status["version"].GetString(), m["version"].GetString());
        EXPECT_STREQ(status["inn"].GetString(), m["inn"].GetString());
        // The two formats say the same thing differently: null in the manifest corresponds to a
        // member that is absent from the status.
        if (m["lastSync"].IsNull()) {
            EXPECT_FALSE(status.HasMember("lastSync"));
        } else {
            EXPECT_EQ(status["lastSync"].GetInt64(), m["lastSync"].GetInt64());
        }
        if (m["slow"].GetBool()) {
            ++slow;
            // The module waits one second; the slightly lower bound leaves room for timer
            // rounding, yet an immediate answer cannot reach it.
            EXPECT_GE(took, 900ms) << "a slow module answers late";
        }
    }
    EXPECT_FALSE(std::getline(hostsIn, url)) << "one URL per module";
    EXPECT_EQ(silent, 2);
    EXPECT_EQ(slow, 1);
    EXPECT_EQ(answered, 5);
    EXPECT_EQ(states.size(), 5u) << "spread over the five";
    EXPECT_EQ(sim.stop(), 0);
}

// A module of the fleet is a whole module: its own switch (addressed to it) and its own
// initialisation, which leave the others as they were.
TEST(LmSimProgram, AFleetModuleIsSwitchedAndInitialisedAlone) {
    QTemporaryDir dir;
    const std::string hosts = dir.filePath("hosts").toStdString();
    // The initialisation time of 60 s keeps the third module in that state for the whole test; a
    // short one could have ended before the last readings.
    SimProgram sim({"--fleet", "3", "--fleet-base", "127.78.0.1", "--listen", "127.0.0.1:0",
                    "--state", "ready", "--init-seconds", "60", "--fleet-hosts", hosts, "--profile",
                    "shop", "--password", "fake-pass"});
    ASSERT_GT(sim.pid, 0);
    ASSERT_NE(sim.line().find("listening on 3 addresses"), std::string::npos);
    std::ifstream in(hosts);
    std::vector<int> ports;
    // Takes the port from behind the last colon, past the one in the scheme. The order of the file
    // is that of the addresses, so ports[1] belongs to 127.78.0.2.
    for (std::string url; std::getline(in, url);)
        ports.push_back(std::stoi(url.substr(url.rfind(':') + 1)));
    ASSERT_EQ(ports.size(), 3u);

    auto ask = [](const std::string& address, int port, const std::string& bytes) {
        return raw::exchangeOn(raw::connectV4(address, port), bytes);
    };
    const std::string second = "127.78.0.2:" + std::to_string(ports[1]);
    // The request goes to the second module but names the first in its Host. Each module compares
    // Host with the address the request came in on, so this is refused although both belong to one
    // process.
    EXPECT_EQ(ask("127.78.0.2", ports[1],
                  "POST /sim/state HTTP/1.1\r\nHost: 127.78.0.1:" + std::to_string(ports[0]) +
                      "\r\nContent-Length: 7\r\n\r\nfailure")
                  .statusLine(),
              "HTTP/1.1 403 Forbidden")
        << "another module's address is another host";
    EXPECT_EQ(
        ask("127.78.0.2", ports[1],
            "POST /sim/state HTTP/1.1\r\nHost: " + second + "\r\nContent-Length: 7\r\n\r\nfailure")
            .body,
        "failure\n");
    // Only the switch compares Host with its address, so x will do here; init asks for credentials
    // instead, and all modules take the same ones.
    EXPECT_EQ(
        ask("127.78.0.3", ports[2],
            "POST /api/v2/init HTTP/1.1\r\nHost: x\r\nAuthorization: " + basicOf("shop:fake-pass") +
                "\r\nContent-Length: " + std::to_string(kGoodBody.size()) + "\r\n\r\n" + kGoodBody)
            .statusLine(),
        "HTTP/1.1 200 OK");
    // Read last, after both changes: the first module is still ready, and the other two show only
    // what was done to each of them.
    EXPECT_NE(statusBody("127.78.0.1", ports[0]).find("\"ready\""), std::string::npos);
    EXPECT_NE(statusBody("127.78.0.2", ports[1]).find("\"failure\""), std::string::npos);
    EXPECT_NE(statusBody("127.78.0.3", ports[2]).find("\"initialization\""), std::string::npos);
    EXPECT_EQ(sim.stop(SIGINT), 0);
}

TEST(LmSimProgram, AFleetThatCannotBindSaysWhichAddressAndEndsWith3) {
    QTemporaryDir dir;
    const std::string errors = dir.filePath("errors").toStdString();
    // Listens with no handlers and is never run: holding the port is all it has to do, and it must
    // stay alive until the program has tried to bind.
    velmora::lmsim::LoopServer holder({});
    const int port = holder.listen("127.79.0.2", 0);
    // The fleet begins one address below the occupied one with the same port, so the message has
    // to name the second module's address and not the first.
    SimProgram sim({"--fleet", "3", "--fleet-base", "127.79.0.1", "--listen",
                    "127.0.0.1:" + std::to_string(port)},
                   errors);
    // The empty result comes as soon as the program ends and its output closes, so the five
    // seconds are only an upper limit.
    EXPECT_EQ(sim.line(5s), "") << "no line says that it listens";
    int status = 0;
    // Waits without sending a signal, unlike stop, because the program has to end by its own
    // decision for the exit code to mean anything. The pid is then reset for the destructor's
    // sake.
    waitpid(sim.pid, &status, 0);
    sim.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
    std::ifstream in(errors);
    const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The whole of standard error is compared, so any further message would fail the test too.
    EXPECT_EQ(said, "velmora-lm-sim: cannot listen on 127.79.0.2:" + std::to_string(port) +
                        ": another program already listens there\n");
}

}  // namespace
