// velmora-cli: the Local Modules of a chain from a shell, a script or a monitoring system.
#include "Check.h"
#include "Init.h"
#include "Program.h"
#include "Serve.h"
#include "Status.h"
#include "platform/RunningMark.h"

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
    if (command == QLatin1String("status")) return velmora::cli::runStatus(arguments.mid(1));
    if (command == QLatin1String("check")) return velmora::cli::runCheck(arguments.mid(1));
    if (command == QLatin1String("init")) return velmora::cli::runInit(arguments.mid(1));
    if (command == QLatin1String("serve")) return velmora::cli::runServe(arguments.mid(1));
    return velmora::cli::runTopLevel(arguments);
}
