// velmora-lm-sim: a stand-in Local Module (or a fleet of them) for demos, tests and benchmarks.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "CommandLine.h"
#include "Fleet.h"
#include "HttpServer.h"
#include "LmSim.h"
#include "LmSimServer.h"

using namespace velmora::lmsim;

namespace {

// 1 covers failures in credentials, the descriptor limit and the fleet's output files; 2 is a bad
// command line, 3 an address that could not be resolved or bound.
constexpr int kExitCannotStart = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCannotListen = 3;
// A fleet serves more peers at once than one module: a tool that asks every module.
constexpr std::size_t kFleetConnections = 1024;

// A colon in the host marks IPv6, and the brackets keep its colons apart from the one before the
// port. The port comes separately because the bound one differs from a requested 0.
std::string urlOf(const ListenAddress& address, int port) {
    const bool v6 = address.host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + address.host + "]" : address.host) + ':' + std::to_string(port);
}

// One listening socket per module besides the connections: the soft limit goes up to what
// that needs, within the hard limit.
bool raiseFileLimit(std::size_t needed, std::string& problem) {
    rlimit limit{};
    // An unreadable limit does not stop the start. The problem text is filled only when the result
    // is false.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return true;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= needed) return true;
    // With 2276 needed, a soft limit of 1024 and a hard one of 4096, the soft limit becomes 2276;
    // a hard limit of 2048 ends here instead.
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < needed) {
        problem = std::to_string(needed) + " file descriptors are needed and the hard limit is " +
                  std::to_string(limit.rlim_max) + " (ulimit -Hn)";
        return false;
    }
    // Only the soft value changes; rlim_max goes back as it was read, which needs no privilege.
    limit.rlim_cur = needed;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        problem = std::string("cannot raise the limit of open files: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool writeLines(const std::string& path, const std::vector<FleetModule>& modules,
                const std::function<std::string(const FleetModule&)>& line) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const FleetModule& m : modules) out << line(m) << '\n';
    // Buffered output can fail as late as this flush, so the stream is tested after it. A file
    // that did not open gives false here too.
    out.flush();
    return static_cast<bool>(out);
}

std::string fleetStates(const CommandLine& line, const std::vector<FleetModule>& modules) {
    std::size_t slow = 0, silent = 0;
    // A module that is both slow and silent counts in both totals.
    for (const FleetModule& m : modules) slow += m.slow, silent += m.silent;
    std::string text = line.stateGiven
                           ? std::string(stateName(line.options.startState)) + " (every module)"
                           : "spread over the five (seed " + std::to_string(line.fleet.seed) + ")";
    char seconds[32];
    // %g drops trailing zeros: 1500 ms prints as 1.5 and 2000 ms as 2.
    std::snprintf(seconds, sizeof seconds, "%g",
                  std::chrono::duration<double>(line.fleet.slowDelay).count());
    return text + "; " + std::to_string(slow) + " slow (" + seconds + " s late), " +
           std::to_string(silent) + " silent";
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
    const bool isFleet = line.fleet.count > 0;
    if (isFleet && line.listen.host != "127.0.0.1")
        std::fprintf(stderr,
                     "velmora-lm-sim: note: a fleet listens at --fleet-base and up, "
                     "on the port of --listen only\n");

    // A reference into line, so credentials generated below reach both the simulated modules and
    // the announcement on stdout.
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
        return kExitCannotStart;
    }

    // Signals are taken by sigwait on this thread; every thread started later inherits the mask.
    sigset_t signals;
    // The mask has to be set before the server's thread exists: a thread with these signals
    // unblocked could receive one, and the default action would end the process without the
    // orderly stop.
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a connection that the peer has closed then fails with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    // The server's thread and this one both log; the lock keeps each line and its flush together.
    std::mutex logLock;
    auto log = [&logLock](const std::string& text) {
        std::lock_guard guard(logLock);
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
    };

    velmora::httpserver::Limits limits;
    // Exactly one of these two gets filled. The server's handlers refer to them, so both are
    // declared before it and destroyed after it.
    std::unique_ptr<LocalModuleSim> sim;
    std::unique_ptr<Fleet> fleet;
    if (isFleet) {
        limits.maxConnections = kFleetConnections;
        std::string problem;
        // One descriptor per module, two per allowed connection and 128 on top: 100 modules need
        // 100 + 2048 + 128 = 2276.
        if (!raiseFileLimit(line.fleet.count + 2 * kFleetConnections + 128, problem)) {
            std::fprintf(stderr, "velmora-lm-sim: cannot simulate %zu modules: %s\n",
                         line.fleet.count, problem.c_str());
            return kExitCannotStart;
        }
    } else {
        sim = std::make_unique<LocalModuleSim>(options);
    }
    // The fleet pointer is still null here, since building a Fleet takes the server. The lambda
    // holds a reference to the pointer and reads it at each lookup, so it must be set before
    // run().
    velmora::lmsim::LoopServer server(
        isFleet
            ? simHandlers(
                  [&fleet](const velmora::httpserver::Endpoint& local) { return fleet->at(local); },
                  log, true)
            : simHandlers(*sim, log),
        limits);

    // Stays 0 for a fleet, whose modules supply their own URLs.
    int port = 0;
    try {
        if (isFleet) {
            const auto start = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   Clock::now().time_since_epoch())
                                   .count();
            // Empty when the command line gave no state; fleetStates() makes the same distinction
            // in its text.
            const std::optional<State> every =
                line.stateGiven ? std::optional(options.startState) : std::nullopt;
            fleet = std::make_unique<Fleet>(line.fleet, planFleet(line.fleet, every, start),
                                            options, line.listen.port, server);
        } else {
            port = server.listen(line.listen.host, line.listen.port);
        }
    } catch (const std::system_error& e) {
        // This handler has to stand before the one for std::exception, which would otherwise take
        // system_error too and lose the error code and the module's address.
        const std::string cause = e.code().value() == EADDRINUSE
                                      ? "another program already listens there"
                                      : e.code().message();
        // Null when the error does not name a fleet module; the message then shows the listening
        // address from the command line.
        const auto* module = dynamic_cast<const FleetBindError*>(&e);
        std::fprintf(stderr, "velmora-lm-sim: cannot listen on %s: %s\n",
                     module ? module->address.c_str() : line.listenText.c_str(), cause.c_str());
        return kExitCannotListen;
    } catch (const std::exception& e) {  // a host name that does not resolve
        std::fprintf(stderr, "velmora-lm-sim: cannot listen on %s: %s\n", line.listenText.c_str(),
                     e.what());
        return kExitCannotListen;
    }
    if (!isFleet && !isLoopbackHost(line.listen.host))
        std::fprintf(stderr,
                     "velmora-lm-sim: warning: %s is not a loopback address; other machines can "
                     "reach the simulator\n",
                     line.listen.host.c_str());
    // The files are complete before the first line says that the modules listen.
    if (isFleet) {
        const auto& modules = fleet->modules();
        const std::string version = options.version;
        for (const auto& [path, format] :
             {std::pair<std::string, std::function<std::string(const FleetModule&)>>{
                  line.fleet.hostsFile, [](const FleetModule& m) { return m.url(); }},
              {line.fleet.manifestFile,
               [&version](const FleetModule& m) { return manifestLine(m, version); }}}) {
            // An empty path skips that file. When the second file fails, the first one stays on
            // disk.
            if (!path.empty() && !writeLines(path, modules, format)) {
                std::fprintf(stderr, "velmora-lm-sim: cannot write %s: %s\n", path.c_str(),
                             std::strerror(errno));
                return kExitCannotStart;
            }
        }
    }

    // An exception leaving the thread's function would call std::terminate, hence the catch. The
    // SIGTERM sent at the end is blocked, so it stays pending until sigwait below takes it; after
    // an ordinary stop nothing waits for it any more and it has no effect.
    std::thread serving([&server, &log] {
        try {
            server.run();
        } catch (const std::exception& e) {
            log(std::string("velmora-lm-sim: the server failed: ") + e.what());
        }
        // A server that stops on its own ends the program as a signal would.
        kill(getpid(), SIGTERM);
    });

    const std::string where = isFleet ? std::to_string(line.fleet.count) + " addresses, " +
                                            fleet->modules().front().url() + " to " +
                                            fleet->modules().back().url()
                                      : urlOf(line.listen, port);
    std::printf("%s\npid:      %ld\nprofile:  %s\npassword: %s\nstate:    %s\n",
                listeningLine(options.version, where).c_str(), static_cast<long>(getpid()),
                options.profile.c_str(),
                line.generatedPassword ? options.password.c_str() : "(as given by --password)",
                isFleet ? fleetStates(line, fleet->modules()).c_str() : stateName(sim->state()));
    // Into a pipe or a file, stdout is buffered in blocks: without the flush, a script waiting for
    // these lines could see nothing until the program exits.
    std::fflush(stdout);

    int signalNumber = 0;
    // SIGUSR1 steps the state and waits again; SIGINT, SIGTERM, SIGHUP or a failed sigwait ends
    // the loop. These signals do not queue, so several SIGUSR1 arriving before the next wait count
    // as one step.
    while (sigwait(&signals, &signalNumber) == 0 && signalNumber == SIGUSR1) {
        if (isFleet) {
            fleet->stepAll();
            log("velmora-lm-sim: every module stepped to its next state (SIGUSR1)");
        } else {
            log(std::string("velmora-lm-sim: state ") + stateName(sim->nextState()) + " (SIGUSR1)");
        }
    }
    // stop() makes run() return, and the join must follow before this scope ends: the thread uses
    // server and log, and destroying a joinable std::thread calls std::terminate.
    server.stop();
    serving.join();
    std::fprintf(stderr, "velmora-lm-sim: stopped (%s)\n", strsignal(signalNumber));
    return 0;
}
