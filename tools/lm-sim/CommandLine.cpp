#include "CommandLine.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>

#ifndef VELMORA_VERSION
#error "VELMORA_VERSION must be defined by the build"
#endif

namespace velmora::lmsim {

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
    "                        403 Token Refused (default refused-token)\n"
    "  --busy-seconds N      answer the status and init requests N seconds late, up to 600\n"
    "                        (default 0; over 60 the program's requests time out)\n"
    "  --version             print the version and exit\n"
    "  --help                this text\n"
    "\n"
    "The last synchronisation (lastSync) is left out of the status answer until the module\n"
    "has synchronised: it does on becoming ready. An initialisation is refused with 409\n"
    "while one is under way and with 503 in the failure state.\n"
    "\n"
    "Changing the state while it runs, from this machine only:\n"
    "  curl --data sync_error http://127.0.0.1:5995/sim/state   set a state (any of the five)\n"
    "  curl http://127.0.0.1:5995/sim/state                     show the state\n"
    "  kill -USR1 PID                     SIGUSR1 steps to the next state in the order\n"
    "                                     above, after failure back to not_configured\n"
    "Setting initialization starts an initialisation that ends in ready; setting ready\n"
    "counts as a synchronisation; setting not_configured forgets the last one.\n"
    "\n"
    "Prints the address and the credentials once on standard output, then one line per\n"
    "answer on standard error: time, peer, method, path, status, request-body=BYTES,\n"
    "answer-body=BYTES (never a header or a body). A whole request must arrive within 10 s;\n"
    "request headers are limited to 100 lines and 16 KiB (431), bodies to 64 KiB (413).\n"
    "Ends on SIGINT or SIGTERM. Exit codes: 0 after a signal, 2 on a wrong option, 3 when\n"
    "the address cannot be bound (another program there).\n";

std::string versionText() {
    return std::string("velmora-lm-sim ") + VELMORA_VERSION + "\nsimulated Local Module version " +
           kSimVersion + "\n";
}

namespace {

bool hasControlCharacter(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

std::optional<std::chrono::milliseconds> parseSeconds(const std::string& text, double most) {
    char* end = nullptr;
    errno = 0;
    const double seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(seconds) || seconds < 0 ||
        seconds > most)
        return std::nullopt;
    return std::chrono::milliseconds(std::llround(seconds * 1000));
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    CommandLine line;
    auto refuse = [&line](std::string message) {
        line.action = CommandLine::Action::UsageError;
        line.error = std::move(message);
        return line;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            line.action = CommandLine::Action::Help;
            return line;
        }
        if (arg == "--version") {
            line.action = CommandLine::Action::Version;
            return line;
        }
        static const char* const kWithValue[] = {
            "--listen", "--profile",      "--password",     "--inn",
            "--state",  "--init-seconds", "--refuse-token", "--busy-seconds"};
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
            if (!isValidInn(value))
                line.notes.push_back("'" + value + "' is not a valid taxpayer number");
        } else if (arg == "--state") {
            const auto state = parseState(value);
            if (!state)
                return refuse(
                    "--state wants not_configured, initialization, ready, sync_error or failure");
            line.options.startState = *state;
        } else if (arg == "--init-seconds") {
            const auto duration = parseSeconds(value, 86400);
            if (!duration)
                return refuse("--init-seconds wants a number of seconds from 0 to 86400");
            line.options.initDuration = *duration;
        } else if (arg == "--refuse-token") {
            if (value.empty()) return refuse("--refuse-token must be non-empty");
            line.options.refusedToken = value;
        } else if (arg == "--busy-seconds") {
            const auto duration = parseSeconds(value, 600);
            if (!duration) return refuse("--busy-seconds wants a number of seconds from 0 to 600");
            line.options.busy = *duration;
        }
    }
    return line;
}

}  // namespace velmora::lmsim
