/*
 * Turns the program's arguments into a CommandLine value and holds the texts the program prints
 * about itself. parseCommandLine walks the arguments once from left to right, checks each value as
 * it meets it and stops at the first one it refuses. Rules that join several options are checked
 * after the loop, so those options may come in either order. This code prints nothing itself: the
 * caller acts on the action, error and notes it gets back. When an option is repeated, the later
 * value replaces the earlier one.
 */
#include "CommandLine.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#ifndef VELMORA_VERSION
#error "VELMORA_VERSION must be defined by the build"
#endif

namespace velmora::lmsim {

// The numbers in this text are typed by hand and not taken from the code, so a changed default or
// limit has to be changed here as well. The fleet's upper limit, for one, stands here as 100000,
// in kMaxFleet and in the refusal message of --fleet.
const char kUsage[] =
    "Usage: velmora-lm-sim [options]\n"
    "A Local Module simulator: GET /api/v2/status and POST /api/v2/init.\n"
    "\n"
    "  --listen HOST:PORT    address to listen on (default 127.0.0.1:5995; [::1]:PORT for IPv6;\n"
    "                        port 0 picks a free one)\n"
    "  --profile NAME        the profile of the Basic credentials (default: generated)\n"
    "  --password TEXT       the password (default: generated; note that other users of the\n"
    "                        machine can see command-line arguments)\n"
    "  --inn DIGITS          the taxpayer number in the status answer (default 1234567894)\n"
    "  --state STATE         the state at start: not_configured (default), initialization,\n"
    "                        ready, sync_error or failure\n"
    "  --init-seconds N      how long an initialisation lasts (default 5)\n"
    "  --refuse-token TEXT   the token that an initialisation is refused for, with\n"
    "                        403 Forbidden (default refused-token)\n"
    "  --busy-seconds N      answer the status and init requests N seconds late, up to 600\n"
    "                        (default 0; over 60 the program's requests time out)\n"
    "  --module-version TEXT the version in the status answer (default 1.0.0-sim)\n"
    "  --version             print the version and exit\n"
    "  --help                this text\n"
    "\n"
    "A fleet: many modules in one process, each at its own loopback address and the port of\n"
    "--listen (its address is not used), all with the same profile and password:\n"
    "  --fleet N             simulate N modules, 1 to 100000\n"
    "  --fleet-base ADDR     the first module's address (default 127.1.0.1), the next ones\n"
    "                        count up from it; all in 127.0.0.0/8\n"
    "  --fleet-slow PERCENT  that share of the modules answers --fleet-slow-seconds late\n"
    "  --fleet-slow-seconds N  (default 5, up to 600)\n"
    "  --fleet-silent PERCENT  that share takes connections and never answers\n"
    "  --fleet-seed S        which modules are slow or silent, their states, taxpayer numbers\n"
    "                        and last synchronisations follow from it (default 1)\n"
    "  --fleet-hosts FILE    write the modules' URLs there, one a line\n"
    "  --fleet-manifest FILE write what each module answers there, as JSON Lines: url,\n"
    "                        state, version, inn, lastSync, slow, silent\n"
    "Without --state the states are spread evenly over the five; with it every module starts\n"
    "in that state.\n"
    "\n"
    "The last synchronisation (lastSync) is left out of the status answer until the module\n"
    "has synchronised: it does on becoming ready. An initialisation is refused with 409\n"
    "while one is under way and with 503 in the failure state.\n"
    "\n"
    "Changing the state while it runs, from this machine only (a request that names another\n"
    "Host, or comes from a web page of another origin, gets 403):\n"
    "  curl --data sync_error http://127.0.0.1:5995/sim/state   set a state (any of the five)\n"
    "  curl http://127.0.0.1:5995/sim/state                     show the state\n"
    "  kill -USR1 PID                     SIGUSR1 steps to the next state in the order\n"
    "                                     above, after failure back to not_configured\n"
    "Setting initialization starts an initialisation that ends in ready; setting ready\n"
    "counts as a synchronisation; setting not_configured forgets the last one.\n"
    "\n"
    "Prints its version, the address, its process id and the credentials once on standard\n"
    "output, then one line per answer on standard error: time, peer, method, path, status,\n"
    "request-body=BYTES, answer-body=BYTES (never a header or a body). A whole request must\n"
    "arrive within 10 s; request headers are limited to 100 lines and 16 KiB (431), bodies to\n"
    "64 KiB (413).\n"
    "\n"
    "Signals: SIGINT, SIGTERM and SIGHUP end it; SIGUSR1 steps the state (every module's in a\n"
    "fleet).\n"
    "Exit codes: 0 after a signal, --help or --version; 1 when it cannot start (no random\n"
    "credentials, a fleet file that cannot be written, too few file descriptors); 2 on a\n"
    "wrong option; 3 when an address cannot be bound (another program there).\n";

std::string versionText() {
    return std::string("velmora-lm-sim ") + VELMORA_VERSION + "\nsimulated Local Module version " +
           kSimVersion + "\n";
}

std::string listeningLine(const std::string& simulatedVersion, const std::string& where) {
    return std::string("velmora-lm-sim ") + VELMORA_VERSION + " (simulated module version " +
           simulatedVersion + ") listening on " + where;
}

namespace {

// The loop variable is unsigned so that the bytes of UTF-8 text, 0x80 and up, do not turn negative
// where char is signed and fall below 0x20: a Cyrillic password passes, a tab or DEL does not.
bool hasControlCharacter(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// Not strtod: it follows the locale, and a Russian one wants "2,5" for "2.5".
std::optional<double> parseNumber(const std::string& text, double most) {
    double value = 0;
    // from_chars stops at the first character that does not fit, so comparing end with the text's
    // end is what refuses "2.5s". It also reads "inf" and "nan", which isfinite then throws out,
    // and takes neither a leading blank nor a plus sign.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(value) || value < 0 || value > most)
        return std::nullopt;
    return value;
}

std::optional<std::chrono::milliseconds> parseSeconds(const std::string& text, double most) {
    const std::optional<double> seconds = parseNumber(text, most);
    if (!seconds) return std::nullopt;
    // Rounded to the nearest millisecond: "2.5" gives 2500, "0.0004" gives 0. The cap checked
    // before keeps the product far inside the integer's range.
    return std::chrono::milliseconds(std::llround(*seconds * 1000));
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    CommandLine line;
    std::string fleetOnly;  // the last --fleet-... option, which needs --fleet
    // Each refusal leaves through here. The returned copy still holds what earlier options have
    // set, so a caller must look at action before using the rest.
    auto refuse = [&line](std::string message) {
        line.action = CommandLine::Action::UsageError;
        line.error = std::move(message);
        return line;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Help and version end the parsing at once, so arguments after them are not checked, while
        // a wrong one before them has already been refused. As the value of another option, as in
        // "--profile --help", the word is plain text.
        if (arg == "--help" || arg == "-h") {
            line.action = CommandLine::Action::Help;
            return line;
        }
        if (arg == "--version") {
            line.action = CommandLine::Action::Version;
            return line;
        }
        static const char* const kWithValue[] = {
            "--listen",        "--profile",      "--password",     "--inn",
            "--state",         "--init-seconds", "--refuse-token", "--busy-seconds",
            "--fleet",         "--fleet-base",   "--fleet-slow",   "--fleet-slow-seconds",
            "--fleet-silent",  "--fleet-seed",   "--fleet-hosts",  "--fleet-manifest",
            "--module-version"};
        // Names are checked before a value is asked for, so a mistyped last option is reported as
        // unknown and not as lacking a value. An option added to this list also needs a branch
        // below; without one its value would be swallowed with no effect.
        if (std::find(std::begin(kWithValue), std::end(kWithValue), arg) == std::end(kWithValue))
            return refuse("unknown option '" + arg + "'");
        if (i + 1 >= args.size()) return refuse(arg + " needs a value");
        const std::string& value = args[++i];

        if (arg == "--listen") {
            const auto parsed = parseListen(value);
            if (!parsed) return refuse("--listen wants HOST:PORT, got '" + value + "'");
            line.listen = *parsed;
            line.listenText = value;
        } else if (arg == "--profile") {
            // Basic credentials are sent as profile:password and split at the first colon, so a
            // colon in the profile would move part of it into the password. The password itself
            // may hold colons.
            if (value.empty() || value.find(':') != std::string::npos || hasControlCharacter(value))
                return refuse("--profile must be non-empty, without ':' or control characters");
            line.options.profile = value;
            line.generatedProfile = false;
        } else if (arg == "--password") {
            if (value.empty() || hasControlCharacter(value))
                return refuse("--password must be non-empty, without control characters");
            line.options.password = value;
            line.generatedPassword = false;
        } else if (arg == "--inn") {
            line.options.inn = value;
            // A wrong number is still used, with a note in place of a refusal.
            if (!isValidInn(value))
                line.notes.push_back("'" + value + "' is not a valid taxpayer number");
        } else if (arg == "--state") {
            const auto state = parseState(value);
            if (!state)
                return refuse(
                    "--state wants not_configured, initialization, ready, sync_error or failure");
            line.options.startState = *state;
            // The state alone cannot tell a given --state not_configured from the option's
            // absence, and a fleet treats the two differently.
            line.stateGiven = true;
        } else if (arg == "--init-seconds") {
            const auto duration = parseSeconds(value, 86400);
            if (!duration)
                return refuse("--init-seconds wants a number of seconds from 0 to 86400");
            line.options.initDuration = *duration;
        } else if (arg == "--refuse-token") {
            if (value.empty()) return refuse("--refuse-token must be non-empty");
            line.options.refusedToken = value;
        } else if (arg == "--module-version") {
            if (value.empty() || hasControlCharacter(value))
                return refuse("--module-version must be non-empty, without control characters");
            line.options.version = value;
        } else if (arg == "--busy-seconds") {
            const auto duration = parseSeconds(value, 600);
            if (!duration) return refuse("--busy-seconds wants a number of seconds from 0 to 600");
            line.options.busy = *duration;
        } else if (arg == "--fleet") {
            std::size_t count = 0;
            // count is unsigned, so from_chars refuses a minus sign, and a number too large for it
            // comes back as an error, not wrapped. Zero has to be refused because a count of 0
            // stands for no fleet.
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), count);
            if (ec != std::errc() || end != value.data() + value.size() || count < 1 ||
                count > kMaxFleet)
                return refuse("--fleet wants a number of modules from 1 to 100000");
            line.fleet.count = count;
        } else if (arg == "--fleet-base") {
            if (!parseLoopbackV4(value))
                return refuse("--fleet-base wants an IPv4 address in 127.0.0.0/8, got '" + value +
                              "'");
            line.fleet.base = value;
        } else if (arg == "--fleet-slow" || arg == "--fleet-silent") {
            const auto percent = parseNumber(value, 100);
            if (!percent) return refuse(arg + " wants a percentage from 0 to 100");
            (arg == "--fleet-slow" ? line.fleet.slowPercent : line.fleet.silentPercent) = *percent;
        } else if (arg == "--fleet-slow-seconds") {
            const auto duration = parseSeconds(value, 600);
            if (!duration)
                return refuse("--fleet-slow-seconds wants a number of seconds from 0 to 600");
            line.fleet.slowDelay = *duration;
        } else if (arg == "--fleet-seed") {
            // from_chars writes straight into the seed: on "12x" it has stored 12 before the end
            // check refuses the text, while a failed conversion leaves the old seed.
            auto [end, ec] =
                std::from_chars(value.data(), value.data() + value.size(), line.fleet.seed);
            if (ec != std::errc() || end != value.data() + value.size())
                return refuse("--fleet-seed wants a whole number from 0 to 2^64-1");
        } else if (arg == "--fleet-hosts" || arg == "--fleet-manifest") {
            if (value.empty()) return refuse(arg + " needs a file name");
            (arg == "--fleet-hosts" ? line.fleet.hostsFile : line.fleet.manifestFile) = value;
        }
        // Tests for the beginning of the name. --fleet itself does not match, as it lacks the last
        // hyphen.
        if (arg.rfind("--fleet-", 0) == 0) fleetOnly = arg;
    }
    if (!fleetOnly.empty() && line.fleet.count == 0) return refuse(fleetOnly + " needs --fleet");
    if (line.fleet.count > 0) {
        // The two shares are taken from separate modules: 60 and 50 would need 110 of 100, and
        // planFleet would cut the slow share without a word.
        if (line.fleet.slowPercent + line.fleet.silentPercent > 100)
            return refuse("--fleet-slow and --fleet-silent add up to more than 100 %");
        // The dereference needs a base that parses: the default does, and the --fleet-base branch
        // refuses text that does not.
        const std::uint32_t base = *parseLoopbackV4(line.fleet.base);
        if (base + (line.fleet.count - 1) > 0x7FFFFFFEu)
            return refuse("--fleet-base " + line.fleet.base + " leaves no room for " +
                          std::to_string(line.fleet.count) + " addresses in 127.0.0.0/8");
    }
    return line;
}

}  // namespace velmora::lmsim
