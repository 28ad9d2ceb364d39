/*
 * Tests a simulator of a local module at three levels: the object itself, its free helper
 * functions, and the same object behind a real HTTP server. At the first level init, status and
 * setState are called directly, and time moves only when a test moves its ManualClock, which the
 * simulator reads through the `now` option. Most state checks go through readStatus, which parses
 * the JSON of a status reply. The server tests use the default clock with an initialisation time
 * of zero, and drive the simulator with the program's own client and with raw bytes.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "HttpClient.h"
#include "LmSim.h"
#include "LmSimServer.h"
#include "LocalModuleApi.h"

using namespace velmora::lmsim;
using namespace std::chrono_literals;

namespace {

// Obviously fake test credentials.
constexpr char kProfile[] = "shop";
constexpr char kPassword[] = "fake-pass";
const std::string kGoodBody = R"({"token":"fake-token"})";

// The header is encoded with Qt and not with the simulator's code, so an error in its decoder
// cannot cancel itself out here.
std::string basicOf(const std::string& credentials) {
    return "Basic " + QByteArray::fromStdString(credentials).toBase64().toStdString();
}
// "Basic " is six characters long, so substr(6) in the tests below leaves the bare Base64 text.
const std::string kGoodAuth = basicOf(std::string(kProfile) + ":" + kPassword);

// Stands still until a test changes t. The start is a round number of milliseconds since the
// epoch, so an expected lastSync can be written out: five seconds later is 1'700'000'005'000.
struct ManualClock {
    Clock::time_point t{std::chrono::milliseconds(1'700'000'000'000)};
};

// The returned options hold a reference to the clock, which therefore has to outlive each
// simulator made from them.
SimOptions optionsWith(ManualClock& clock) {
    SimOptions options;
    options.profile = kProfile;
    options.password = kPassword;
    options.initDuration = 5000ms;
    options.now = [&clock] { return clock.t; };
    return options;
}

struct StatusSeen {
    std::string status;
    std::optional<std::int64_t> lastSync;  // absent until the module has synchronised
};

// Uses EXPECT throughout because ASSERT cannot be used in a function that returns a value. Where
// going on would break RapidJSON's preconditions, a plain if follows the check.
StatusSeen readStatus(LocalModuleSim& sim) {
    const Reply reply = sim.status();
    EXPECT_EQ(reply.status, 200);
    rapidjson::Document doc;
    doc.Parse(reply.body.c_str());
    EXPECT_TRUE(doc.IsObject()) << reply.body;
    // Looking up a member in something that is not an object would trip an assertion inside
    // RapidJSON and end the whole run.
    if (!doc.IsObject()) return {};
    EXPECT_TRUE(doc["version"].IsString());
    EXPECT_TRUE(doc["inn"].IsString());
    StatusSeen seen{doc["status"].GetString(), std::nullopt};
    // A missing member stays nullopt, so the tests can tell "never synchronised" from a time of 0.
    if (doc.HasMember("lastSync")) {
        EXPECT_TRUE(doc["lastSync"].IsInt64()) << "lastSync must be an integer";
        if (doc["lastSync"].IsInt64()) seen.lastSync = doc["lastSync"].GetInt64();
    }
    return seen;
}

// The clock is declared first because members are built in that order and the simulator's options
// refer to it.
struct SimFixture : ::testing::Test {
    ManualClock clock;
    LocalModuleSim sim{optionsWith(clock)};
};

TEST_F(SimFixture, StartsNotConfiguredWithoutALastSyncAndWithAValidDefaultTaxpayerNumber) {
    // Compares the whole text, so the order of the members and the absence of lastSync are both
    // fixed.
    const Reply reply = sim.status();
    // No lastSync of 0: the program would show a synchronisation on 01.01.1970.
    EXPECT_EQ(reply.body,
              R"({"version":"1.0.0-sim","status":"not_configured","inn":"1234567894"})");
    EXPECT_TRUE(isValidInn(kDefaultInn));
}

TEST(LmSimStates, EachStartStateAndWhetherItHasSynchronised) {
    struct Case {
        State start;
        const char* status;
        bool synchronised;
    };
    // Starting in ready or sync_error implies an earlier synchronisation, stamped with the clock's
    // time at the start. The other three start states have none.
    const Case cases[] = {
        {State::NotConfigured, "not_configured", false},
        {State::Initialization, "initialization", false},
        {State::Ready, "ready", true},
        {State::SyncError, "sync_error", true},
        {State::Failure, "failure", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        ManualClock clock;
        SimOptions options = optionsWith(clock);
        options.startState = c.start;
        LocalModuleSim sim(options);
        const StatusSeen seen = readStatus(sim);
        EXPECT_EQ(seen.status, c.status);
        EXPECT_EQ(seen.lastSync,
                  c.synchronised ? std::optional<std::int64_t>(1'700'000'000'000) : std::nullopt);
        // The name in the status reply must lead back to the same state through parseState. The
        // lines after the loop show that the match is exact in case and in trailing blanks.
        EXPECT_EQ(parseState(c.status), c.start);
    }
    EXPECT_EQ(parseState("Ready"), std::nullopt);
    EXPECT_EQ(parseState("ready "), std::nullopt);
    EXPECT_EQ(parseState(""), std::nullopt);
}

TEST_F(SimFixture, TheAdminsSwitchAndSignalStepThroughEveryState) {
    struct Step {
        State set;
        std::chrono::milliseconds later;  // clock moves on after setting
        const char* status;
        std::optional<std::int64_t> lastSync;
    };
    constexpr std::int64_t t0 = 1'700'000'000'000;
    // The rows build on each other and must stay in this order. The first is set at t0 and leaves
    // lastSync at t0; ready is set 1000 ms later and moves it to t0 + 1000; sync_error at t0 +
    // 2000 does not touch it. not_configured clears it, and the initialisation after that does not
    // bring it back.
    const Step steps[] = {
        {State::SyncError, 1000ms, "sync_error", t0},         // set up earlier: synchronised once
        {State::Ready, 1000ms, "ready", t0 + 1000},           // becoming ready is a synchronisation
        {State::SyncError, 1000ms, "sync_error", t0 + 1000},  // the last good one stays
        {State::Failure, 1000ms, "failure", t0 + 1000},
        {State::NotConfigured, 1000ms, "not_configured", std::nullopt},
        {State::Initialization, 1000ms, "initialization", std::nullopt},
    };
    // All steps use the fixture's one simulator, and the clock moves only after the status has
    // been read.
    for (const Step& step : steps) {
        SCOPED_TRACE(stateName(step.set));
        sim.setState(step.set);
        const StatusSeen seen = readStatus(sim);
        EXPECT_EQ(seen.status, step.status);
        EXPECT_EQ(seen.lastSync, step.lastSync);
        clock.t += step.later;
    }
    // The initialisation set by the admin ends like one asked for by the program.
    clock.t += 5000ms;
    // The last row had already moved the clock by 1000 ms, so 6000 ms have passed since the
    // initialisation was set, more than the 5000 ms it takes.
    EXPECT_EQ(readStatus(sim).status, "ready");

    sim.setState(State::NotConfigured);
    // Five states and six names: the sixth shows that the cycle starts again after not_configured.
    // The clock stands still here, so it is nextState and not elapsed time that ends the
    // initialisation.
    const char* cycle[] = {"initialization", "ready",          "sync_error",
                           "failure",        "not_configured", "initialization"};
    for (const char* next : cycle) EXPECT_STREQ(stateName(sim.nextState()), next);
}

TEST(LmSimStates, InitInEachStateAndTheRefusedToken) {
    struct Case {
        State start;
        std::string body;
        int code;
        const char* reason;  // empty: the standard phrase
        const char* statusAfter;
    };
    // A good token is accepted from three states, refused with 409 while an initialisation runs
    // and with 503 in failure. A refused token leaves the state as it was, also when the module is
    // ready. The token is compared whole: with one blank added it is a different token and gets
    // 200.
    const Case cases[] = {
        {State::NotConfigured, kGoodBody, 200, "", "initialization"},
        {State::Ready, kGoodBody, 200, "", "initialization"},
        {State::SyncError, kGoodBody, 200, "", "initialization"},
        {State::Initialization, kGoodBody, 409, "", "initialization"},
        {State::Failure, kGoodBody, 503, "", "failure"},
        {State::NotConfigured, R"({"token":"refused-token"})", 403, "Token Refused",
         "not_configured"},
        {State::Ready, R"({"token":"refused-token"})", 403, "Token Refused", "ready"},
        // The token as JSON escapes it (the program escapes every solidus) is the same token.
        {State::NotConfigured, R"({"token":"refused-token"})", 403, "Token Refused",
         "not_configured"},
        {State::NotConfigured, R"({"token":"refused-token "})", 200, "", "initialization"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(stateName(c.start)) + " " + c.body);
        // A fresh clock and simulator for each row, since an accepted init changes the state.
        ManualClock clock;
        SimOptions options = optionsWith(clock);
        options.startState = c.start;
        LocalModuleSim sim(options);
        const Reply reply = sim.init(kGoodAuth, c.body);
        EXPECT_EQ(reply.status, c.code);
        EXPECT_EQ(reply.reason, c.reason);
        EXPECT_EQ(readStatus(sim).status, c.statusAfter);
    }

    // The second part names another token to refuse, which takes the place of the default one.
    ManualClock clock;
    SimOptions options = optionsWith(clock);
    options.refusedToken = "fake/other";
    LocalModuleSim sim(options);
    // The raw string really contains a backslash before the solidus. JSON parsing turns it into
    // "fake/other", so the comparison has to use the parsed token and not the bytes of the body.
    // The refusal leaves the state alone, which is why the next init can still get 200.
    EXPECT_EQ(sim.init(kGoodAuth, R"({"token":"fake\/other"})").status, 403);
    EXPECT_EQ(sim.init(kGoodAuth, R"({"token":"refused-token"})").status, 200)
        << "only the token named by the option is refused";
}

TEST_F(SimFixture, InitGoesThroughInitializationToReadyAfterItsTime) {
    // All later times are set from this moment and not added up, so each boundary can be read off
    // directly.
    const auto start = clock.t;
    EXPECT_EQ(sim.init(kGoodAuth, kGoodBody).status, 200);
    EXPECT_EQ(readStatus(sim).status, "initialization");

    // One millisecond before the end it still runs; at exactly 5000 ms it is over, so the boundary
    // belongs to ready.
    clock.t = start + 4999ms;
    EXPECT_EQ(readStatus(sim).status, "initialization");
    // This second init at 4999 ms must not start the time again. If it did, the module would not
    // be ready one millisecond later.
    const Reply again = sim.init(kGoodAuth, kGoodBody);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(readStatus(sim).status, "initialization") << "a refused init changes nothing";

    clock.t = start + 5000ms;
    const StatusSeen ready = readStatus(sim);
    EXPECT_EQ(ready.status, "ready");
    // The start of 1'700'000'000'000 plus the 5000 ms of the initialisation.
    EXPECT_EQ(ready.lastSync, 1'700'000'005'000) << "lastSync is the moment it became ready";

    // A module that is set up may be initialised again; its last sync stays until then.
    clock.t = start + 60s;
    EXPECT_EQ(sim.init(kGoodAuth, kGoodBody).status, 200);
    const StatusSeen reinit = readStatus(sim);
    EXPECT_EQ(reinit.status, "initialization");
    // The second init comes at 60 s, yet lastSync still shows the end of the first one, at 5 s.
    EXPECT_EQ(reinit.lastSync, 1'700'000'005'000);
}

TEST_F(SimFixture, RefusedRequestsAnswerTheirCodeAndLeaveTheStateAlone) {
    struct Case {
        const char* what;
        std::string authorization;
        std::string body;
        int code;
    };
    // A parser that calls itself for each bracket could run out of stack on this. The expected
    // 400, not 413, also shows that 60000 bytes are within the body limit.
    const std::string deep(60000, '[');
    // Credentials are judged before the body, so a wrong password with a broken body gives 401.
    // "shop:fake-pass" has 14 bytes, which leaves one padding character in Base64, and cutting at
    // the equals sign removes just that. The two NUL rows give their lengths, 15 and 14, because a
    // string built from the bare literal would end at the NUL.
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
    // All rows share the fixture's simulator: as a refusal must change nothing, the state is still
    // not_configured after each of them.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Reply reply = sim.init(c.authorization, c.body);
        EXPECT_EQ(reply.status, c.code);
        // Only a 401 asks the client for credentials; the other refusals must not.
        EXPECT_EQ(reply.challenge, c.code == 401);
        // Each refusal carries a JSON object with an "error" member, whatever was wrong with the
        // request.
        rapidjson::Document doc;
        doc.Parse(reply.body.c_str());
        EXPECT_TRUE(doc.IsObject() && doc.HasMember("error")) << reply.body;
        EXPECT_EQ(readStatus(sim).status, "not_configured");
    }
}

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
        // An accepted init leaves the simulator initialising, and the next row would get 409 from
        // the same one, so each row has its own.
        ManualClock ownClock;
        LocalModuleSim fresh(optionsWith(ownClock));
        EXPECT_EQ(fresh.init(c.authorization, c.body).status, 200);
        EXPECT_EQ(fresh.state(), State::Initialization);
    }
}

// A short fuzz: mutated credentials and bodies never crash and get one of the known codes.
TEST_F(SimFixture, MutatedRequestsGetAKnownCode) {
    // The fixed seed gives the same sequence in each run, so the case number in a failure message
    // is enough to find the input again.
    std::mt19937 random(20240601);
    // Makes one to four edits, each replacing, removing or inserting one byte. It takes its text
    // by value, so the shared constants stay intact.
    auto mutate = [&](std::string s) {
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < edits; ++i) {
            // The position may equal the size, which is one past the last byte. Only an insertion
            // can use that place; the other two edits leave the text as it is.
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
        // Even cases change the credentials and odd ones the body, never both, so a bad header
        // cannot hide how a changed body is handled.
        const bool mutateAuth = i % 2 == 0;
        const std::string auth = mutateAuth ? mutate(kGoodAuth) : kGoodAuth;
        const std::string body = mutateAuth ? kGoodBody : mutate(kGoodBody);
        const int code = fresh.init(auth, body).status;
        // 200 is allowed because some edits do no harm, such as a changed letter inside the token.
        // 409 and 503 cannot occur, since each case starts with a fresh simulator that is not
        // configured.
        ASSERT_TRUE(code == 200 || code == 400 || code == 401) << "case " << i << ": " << code;
    }
}

TEST(LmSimHelpers, Base64DecodingIsStrict) {
    struct Case {
        const char* text;
        std::optional<std::string> decoded;
    };
    // Padding must be present, complete and at the very end, so "YQ" and "YQ==YQ==" are refused.
    // "YR==" fails on its spare bits: R is 17, or 010001, and the last four bits, which belong to
    // no byte, must be zero. The minus sign in "YT-i" belongs to the URL alphabet, not to this
    // one.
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
    // Numbers of 10 and of 12 digits are accepted. The two wrong ones of these lengths differ from
    // the valid ones only in the last digit, so it is the checksum that refuses them; the last two
    // fail on length and on a letter.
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
    // The port runs from 0 to 65535 and must be all digits. An IPv6 address needs brackets, which
    // are not part of the parsed host; without them "::1:5995" does not show where the address
    // ends.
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
        // Has to be an ASSERT: the next step dereferences the expected value whenever the parsed
        // one exists.
        ASSERT_EQ(parsed.has_value(), l.parsed.has_value());
        if (parsed) {
            EXPECT_EQ(std::make_pair(parsed->host, parsed->port), *l.parsed);
        }
    }
    EXPECT_TRUE(isLoopbackHost("127.0.0.1"));
    // The whole 127 block is loopback, not just 127.0.0.1.
    EXPECT_TRUE(isLoopbackHost("127.1.2.3"));
    EXPECT_TRUE(isLoopbackHost("::1"));
    EXPECT_FALSE(isLoopbackHost("0.0.0.0"));
    EXPECT_FALSE(isLoopbackHost("192.168.1.5"));

    // With letters drawn evenly from two, 64 of them come out equal twice with a chance of 1 in
    // 2^64, and one letter is missing altogether about as rarely, so these checks do not fail by
    // luck.
    const std::string a = randomText(64, "ab"), b = randomText(64, "ab");
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("ab"), std::string::npos);
    EXPECT_NE(a.find('a'), std::string::npos);
    EXPECT_NE(a.find('b'), std::string::npos);
    EXPECT_NE(a, b);

    // Checks the results only, not the time taken. A shorter and a longer second text are both
    // tried, so a common prefix must not count as equal.
    EXPECT_TRUE(constantTimeEquals("shop:pass", "shop:pass"));
    EXPECT_FALSE(constantTimeEquals("shop:pass", "shop:pas"));
    EXPECT_FALSE(constantTimeEquals("shop:pass", "shop:passs"));
    EXPECT_FALSE(constantTimeEquals("shop:pass", ""));
}

// The simulator behind cpp-httplib on an ephemeral loopback port, driven by the program's
// own HTTP client and by raw sockets.
struct ServerFixture : ::testing::Test {
    // The names are Cyrillic, so they pass through the server as UTF-8 of several bytes per
    // letter. With an initialisation time of zero the module is ready by the next status request,
    // and no test has to wait. Must stay ahead of `sim`, which is built from it.
    SimOptions options = [] {
        SimOptions o;
        o.profile = "кассир";
        o.password = "фальшивый-пароль";
        o.initDuration = 0ms;
        return o;
    }();
    LocalModuleSim sim{options};
    httplib::Server server;
    std::thread serving;
    int port = 0;
    // Guards `log`, which the server's threads fill while the test reads it.
    std::mutex logLock;
    std::vector<std::string> log;

    void SetUp() override {
        configureServer(server, sim, [this](const std::string& line) {
            std::lock_guard guard(logLock);
            log.push_back(line);
        });
        // Binding comes before the thread starts, so the port is known here and a failed bind ends
        // the set-up with no thread to clean up.
        port = server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        // listen_after_bind blocks until the server is stopped, hence the thread of its own. The
        // wait that follows keeps a very short test from calling stop before the server runs.
        serving = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(1ms);
    }
    void TearDown() override {
        // The stop must come first, because join waits for listen_after_bind to return. joinable
        // is false when the set-up failed before the thread was started.
        server.stop();
        if (serving.joinable()) serving.join();
    }
    QString host() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }

    // Returns a copy made under the lock, so the caller can go through the lines while the server
    // goes on logging.
    std::vector<std::string> logLines() {
        std::lock_guard guard(logLock);
        return log;
    }

    // Sends the bytes on a fresh connection, then reads until the server answers or closes.
    std::string raw(const std::string& bytes) {
        // Plain socket calls, because an HTTP client would not send the malformed requests these
        // tests need.
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // Limits each recv to two seconds, so a server that neither answers nor closes cannot hang
        // the test.
        timeval timeout{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::size_t sent = 0;
        // send may take only part of a large body. The loop stops without failing when the server
        // closes early, since the answer may already be there to read; MSG_NOSIGNAL keeps such a
        // close from ending the process with SIGPIPE.
        while (sent < bytes.size()) {
            const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        std::string answer;
        char buffer[4096];
        ssize_t n;
        // Stops at the end of the head, because only the status line is returned and a connection
        // kept open would otherwise cost the whole timeout.
        while (answer.find("\r\n\r\n") == std::string::npos &&
               (n = recv(fd, buffer, sizeof buffer, 0)) > 0)
            answer.append(buffer, static_cast<std::size_t>(n));
        close(fd);
        return answer.substr(0, answer.find("\r\n"));
    }
};

TEST_F(ServerFixture, TheProgramsClientInitialisesItWithCyrillicCredentials) {
    velmora::HttpClient client;
    // Quotes, a solidus and Cyrillic letters together try the escaping in initBody against the
    // simulator's parser.
    const QString token = QStringLiteral("фальшивый \"токен\"/1");

    client.prepareRequest();
    client.setHeader("Authorization", velmora::basicCredentials(QStringLiteral("кассир"),
                                                                QStringLiteral("неверный")));
    const velmora::HttpResponse refused =
        velmora::sendInitRequest(client, host(), velmora::initBody(token));
    EXPECT_EQ(refused.statusCode, 401);
    EXPECT_EQ(refused.reasonPhrase, QStringLiteral("Unauthorized"));

    // prepareRequest is called again before each request, ahead of setHeader, so the wrong
    // credentials of the first try are replaced by the right ones.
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
    auto doc = velmora::parseStatusAnswer(velmora::answerOwnText(status));
    ASSERT_TRUE(doc && doc->IsObject());
    EXPECT_EQ(velmora::memberAsText(*doc, "status"), QStringLiteral("ready"));

    const auto lines = logLines();
    // Three requests, three lines. An ASSERT, because the lines are indexed right after it.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(" 127.0.0.1:"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" POST /api/v2/init 401 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[2].find(" GET /api/v2/status 200 "), std::string::npos) << lines[2];
    // The second entry is the word with which both the token and the password begin, so it would
    // also catch a token cut short. The third is the Base64 text without its scheme, which reveals
    // the password as surely as the plain form.
    const std::string secrets[] = {
        options.password, "фальшивый",
        velmora::basicCredentials(QString::fromStdString(options.profile),
                                  QString::fromStdString(options.password))
            .toStdString()
            .substr(6)};
    // The check uses EXPECT_TRUE and a fixed message, so a failure does not print the line or the
    // secret into the test's own output.
    for (const std::string& line : lines)
        for (const std::string& secret : secrets)
            EXPECT_TRUE(line.find(secret) == std::string::npos) << "a secret reached the log";
}

TEST_F(ServerFixture, GarbageAndUnboundedBodiesAreRefusedAndTheServerGoesOn) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* statusLine;
    };
    // A body is accepted only with a declared length: chunked or without one it gets 411. For the
    // body over the limit all 1,000,000 bytes are offered, and the answer must still be readable
    // if the server stops taking them halfway. Headers that are too long are answered with 400
    // here.
    const Case cases[] = {
        {"garbage line", std::string("\x01\x02GARBAGE\xFF\r\n\r\n"), "HTTP/1.1 400 Bad Request"},
        {"chunked body",
         "POST /api/v2/init HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
         "HTTP/1.1 411 Length Required"},
        {"body without length", "POST /api/v2/init HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 411 Length Required"},
        {"body over the limit",
         "POST /api/v2/init HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" +
             std::string(1000000, 'a'),
         "HTTP/1.1 413 Payload Too Large"},
        {"header over the limit",
         "GET /api/v2/status HTTP/1.1\r\nHost: x\r\nX: " + std::string(100000, 'a') + "\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"unknown path", "GET /api/v3/status HTTP/1.1\r\nHost: x\r\n\r\n",
         "HTTP/1.1 404 Not Found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(raw(c.bytes), c.statusLine);
    }
    std::mt19937 random(7);
    // Fifty blocks of 1 to 3000 random bytes, each followed by a blank line so that the server can
    // see the end of a head. The answers are ignored; what counts is the server's condition
    // afterwards.
    for (int i = 0; i < 50; ++i) {
        std::string noise(1 + random() % 3000, '\0');
        for (char& ch : noise) ch = static_cast<char>(random() % 256);
        raw(noise + "\r\n\r\n");
    }
    // An ordinary request must still be served after all of this, and the state must not have
    // moved: with an initialisation time of zero, one accepted init would already show as ready.
    EXPECT_EQ(raw("GET /api/v2/status HTTP/1.1\r\nHost: x\r\n\r\n"), "HTTP/1.1 200 OK");
    EXPECT_EQ(sim.state(), State::NotConfigured);
}

}  // namespace
