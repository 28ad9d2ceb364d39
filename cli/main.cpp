// velmora-cli: the Local Modules of a chain from a shell, a script or a monitoring system.
#include "Check.h"
#include "Init.h"
#include "Program.h"
#include "Serve.h"
#include "Status.h"

int main(int argc, char** argv) {
    velmora::cli::Program program(argc, argv);
    const QStringList arguments = program.arguments();
    const QString command = arguments.value(0);
    using namespace velmora::cli;
    // Output that could not be written is each command's "could not": a monitoring system
    // or a script must never read success from a line that never arrived.
    if (command == QLatin1String("status"))
        return exitCodeAfterOutput("status", runStatus(arguments.mid(1)), kStatusUnanswered);
    if (command == QLatin1String("check"))
        return exitCodeAfterOutput("check", runCheck(arguments.mid(1)),
                                   static_cast<int>(PluginState::Unknown));
    if (command == QLatin1String("init"))
        return exitCodeAfterOutput("init", runInit(arguments.mid(1)), kInitOutputLost);
    if (command == QLatin1String("serve"))
        return exitCodeAfterOutput("serve", runServe(argc, argv), kServeCannotStart);
    return exitCodeAfterOutput("", runTopLevel(arguments), kExitUsage);
}
