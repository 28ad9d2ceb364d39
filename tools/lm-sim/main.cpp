// velmora-lm-sim: a stand-in Local Module for demos and end-to-end tests.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "CommandLine.h"
#include "HttpServer.h"
#include "LmSim.h"
#include "LmSimServer.h"

using namespace velmora::lmsim;

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitCannotListen = 3;

std::string urlOf(const ListenAddress& address, int port) {
    const bool v6 = address.host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + address.host + "]" : address.host) + ':' + std::to_string(port);
}

}  // namespace

int main(int argc, char** argv) {
    CommandLine line = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (line.action) {
        case CommandLine::Action::Help:
            std::fputs(kUsage, stdout);
            return 0;
        case CommandLine::Action::Version:
            std::fputs(versionText().c_str(), stdout);
            return 0;
        case CommandLine::Action::UsageError:
            std::fprintf(stderr, "velmora-lm-sim: %s\n\n%s", line.error.c_str(), kUsage);
            return kExitUsage;
        case CommandLine::Action::Run:
            break;
    }
    for (const std::string& note : line.notes)
        std::fprintf(stderr, "velmora-lm-sim: note: %s\n", note.c_str());

    SimOptions& options = line.options;
    try {
        if (line.generatedProfile)
            options.profile = "lm-" + randomText(6, "abcdefghijkmnpqrstuvwxyz23456789");
        // No look-alike characters: the password is read off a terminal and typed in.
        if (line.generatedPassword)
            options.password =
                randomText(20, "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnpqrstuvwxyz23456789");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velmora-lm-sim: cannot generate credentials: %s\n", e.what());
        return 1;
    }

    // Signals are taken by sigwait on this thread; every thread started later inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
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
        port = server.listen(line.listen.host, line.listen.port);
    } catch (const std::system_error& e) {
        const std::string cause = e.code().value() == EADDRINUSE
                                      ? "another program already listens there"
                                      : e.code().message();
        std::fprintf(stderr, "velmora-lm-sim: cannot listen on %s: %s\n", line.listenText.c_str(),
                     cause.c_str());
        return kExitCannotListen;
    } catch (const std::exception& e) {  // a host name that does not resolve
        std::fprintf(stderr, "velmora-lm-sim: cannot listen on %s: %s\n", line.listenText.c_str(),
                     e.what());
        return kExitCannotListen;
    }
    if (!isLoopbackHost(line.listen.host))
        std::fprintf(stderr,
                     "velmora-lm-sim: warning: %s is not a loopback address; other machines can "
                     "reach the simulator\n",
                     line.listen.host.c_str());

    std::thread serving([&server, &log] {
        try {
            server.run();
        } catch (const std::exception& e) {
            log(std::string("velmora-lm-sim: the server failed: ") + e.what());
        }
        // A server that stops on its own ends the program as a signal would.
        kill(getpid(), SIGTERM);
    });

    std::printf("velmora-lm-sim %s listening on %s\nprofile:  %s\npassword: %s\nstate:    %s\n",
                kSimVersion, urlOf(line.listen, port).c_str(), options.profile.c_str(),
                line.generatedPassword ? options.password.c_str() : "(as given by --password)",
                stateName(sim.state()));
    std::fflush(stdout);

    int signalNumber = 0;
    while (sigwait(&signals, &signalNumber) == 0 && signalNumber == SIGUSR1)
        log(std::string("velmora-lm-sim: state ") + stateName(sim.nextState()) + " (SIGUSR1)");
    server.stop();
    serving.join();
    std::fprintf(stderr, "velmora-lm-sim: stopped (%s)\n", strsignal(signalNumber));
    return 0;
}
