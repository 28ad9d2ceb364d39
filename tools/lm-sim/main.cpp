// velmora-lm-sim: a stand-in Local Module for demos and end-to-end tests.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "HttpServer.h"
#include "LmSim.h"
#include "LmSimServer.h"

using namespace velmora::lmsim;

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitCannotListen = 3;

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
    "  --init-seconds N      how long an initialisation lasts (default 5)\n"
    "  --help                this text\n"
    "\n"
    "Prints the address and the credentials once on standard output, then one line per\n"
    "request on standard error. Ends on SIGINT or SIGTERM. Exit codes: 0 after a signal,\n"
    "2 on a wrong option, 3 when the address cannot be bound (another program there).\n";

[[noreturn]] void usageError(const std::string& message) {
    std::fprintf(stderr, "velmora-lm-sim: %s\n\n%s", message.c_str(), kUsage);
    std::exit(kExitUsage);
}

bool hasControlCharacter(const std::string& text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

std::string urlOf(const ListenAddress& address, int port) {
    const bool v6 = address.host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + address.host + "]" : address.host) + ':' + std::to_string(port);
}

}  // namespace

int main(int argc, char** argv) {
    ListenAddress listen{"127.0.0.1", 5995};
    std::string listenText = "127.0.0.1:5995";
    SimOptions options;
    bool generatedProfile = true, generatedPassword = true;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--listen") {
            listenText = value();
            auto parsed = parseListen(listenText);
            if (!parsed) usageError("--listen wants HOST:PORT, got '" + listenText + "'");
            listen = *parsed;
        } else if (arg == "--profile") {
            options.profile = value();
            generatedProfile = false;
            if (options.profile.empty() || options.profile.find(':') != std::string::npos ||
                hasControlCharacter(options.profile))
                usageError("--profile must be non-empty, without ':' or control characters");
        } else if (arg == "--password") {
            options.password = value();
            generatedPassword = false;
            if (options.password.empty() || hasControlCharacter(options.password))
                usageError("--password must be non-empty, without control characters");
        } else if (arg == "--inn") {
            options.inn = value();
            if (!isValidInn(options.inn))
                std::fprintf(stderr, "velmora-lm-sim: note: '%s' is not a valid taxpayer number\n",
                             options.inn.c_str());
        } else if (arg == "--init-seconds") {
            const std::string text = value();
            char* end = nullptr;
            errno = 0;
            const double seconds = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(seconds) ||
                seconds < 0 || seconds > 86400)
                usageError("--init-seconds wants a number of seconds from 0 to 86400");
            options.initDuration = std::chrono::milliseconds(std::llround(seconds * 1000));
        } else {
            usageError("unknown option '" + arg + "'");
        }
    }

    try {
        if (generatedProfile)
            options.profile = "lm-" + randomText(6, "abcdefghijkmnpqrstuvwxyz23456789");
        // No look-alike characters: the password is read off a terminal and typed in.
        if (generatedPassword)
            options.password =
                randomText(20, "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora-lm-sim: cannot generate credentials: %s\n", e.what());
        return 1;
    }

    // Signals are taken by sigwait on this thread; every thread started later inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    LocalModuleSim sim(options);
    std::mutex logLock;
    auto log = [&logLock](const std::string& text) {
        std::lock_guard guard(logLock);
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
    };
    HttpServer server(simHandlers(sim, log));

    int port = 0;
    try {
        port = server.listen(listen.host, listen.port);
    } catch (const std::system_error& e) {
        std::fprintf(
            stderr, "velmora-lm-sim: cannot listen on %s: %s\n", listenText.c_str(),
            e.code().value() == EADDRINUSE ? "another program already listens there" : e.what());
        return kExitCannotListen;
    }
    if (!isLoopbackHost(listen.host))
        std::fprintf(stderr,
                     "velmora-lm-sim: warning: %s is not a loopback address; other machines can "
                     "reach the simulator\n",
                     listen.host.c_str());

    std::thread serving([&server, &log] {
        try {
            server.run();
        } catch (const std::exception& e) {
            log(std::string("velmora-lm-sim: the server failed: ") + e.what());
        }
        // A server that stops on its own ends the program as a signal would.
        kill(getpid(), SIGTERM);
    });

    std::printf("velmora-lm-sim %s listening on %s\nprofile:  %s\npassword: %s\n", kSimVersion,
                urlOf(listen, port).c_str(), options.profile.c_str(),
                generatedPassword ? options.password.c_str() : "(as given by --password)");
    std::fflush(stdout);

    int signalNumber = 0;
    sigwait(&stopSignals, &signalNumber);
    server.stop();
    serving.join();
    std::fprintf(stderr, "velmora-lm-sim: stopped (%s)\n", strsignal(signalNumber));
    return 0;
}
