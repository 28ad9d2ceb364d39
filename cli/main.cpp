// velmora-cli: the Local Modules of a chain from a shell, a script or a monitoring system.
#include "Check.h"
#include "Init.h"
#include "Program.h"
#include "Serve.h"
#include "Status.h"
#include "platform/RunningMark.h"
#ifdef _WIN32
#include "serve/Service.h"
#endif

int main(int argc, char** argv) {
    velmora::holdRunningMark();  // the installer replaces no file while it is held
    velmora::cli::Program program(argc, argv);
    QStringList arguments = program.arguments();
#ifdef _WIN32
    // cmd.exe's way to ask for help, as velmora.exe takes it.
    for (QString& argument : arguments)
        if (argument == QLatin1String("/?")) argument = QStringLiteral("--help");
#endif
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
#ifdef _WIN32
    if (command == QLatin1String("serve") && arguments.value(1) == QLatin1String("--service"))
        return exitCodeAfterOutput("serve", runServeAsService(arguments.mid(2)), kServeCannotStart);
    if (command == QLatin1String("service"))
        return exitCodeAfterOutput("service", runService(arguments.mid(1)), kServiceRefused);
#endif
    if (command == QLatin1String("serve"))
        return exitCodeAfterOutput("serve", runServe(arguments.mid(1)), kServeCannotStart);
    return exitCodeAfterOutput("", runTopLevel(arguments), kExitUsage);
}
