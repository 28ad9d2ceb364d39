/*
 * Sets up and tears down what a sub-command runs in, and holds the shared ways of ending one:
 * help, a usage error, and output that could not be written. Messages go through writeText, and
 * the functions return the exit code instead of exiting, so the caller can return it while
 * Program's destructor still flushes and cleans up.
 */
#include "Program.h"

#include <curl/curl.h>

#include "ShownValue.h"
#include "VelmoraVersion.h"
#include "platform/Console.h"

namespace velmora::cli {

Program::Program(int& argc, char** argv) {
    ignoreBrokenPipe();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    app_ = std::make_unique<QCoreApplication>(argc, argv);
}

Program::~Program() {
    // Output is flushed first, then the application and libcurl go in the reverse of the order the
    // constructor set them up.
    flushOut();
    app_.reset();
    curl_global_cleanup();
}

QStringList Program::arguments() const { return QCoreApplication::arguments().mid(1); }

// A null command stands for the program itself. With "status" both the start of the line and the
// help hint read "velmora-cli status"; with null both read "velmora-cli".
int usageError(const char* command, const QString& text) {
    const QString program = QString::fromUtf8(kProgramName);
    const QString who = command ? program + u' ' + QString::fromUtf8(command) : program;
    writeText(Stream::Err, QStringLiteral("%1: %2 Справка: %1 --help\n").arg(who, text));
    return kExitUsage;
}

// The command may be an empty string, which leaves just the program's name in the message, but not
// null: its first character is read.
int exitCodeAfterOutput(const char* command, int code, int couldNot) {
    if (!outputFailed()) return code;
    if (!outputFailed(Stream::Err))
        writeText(Stream::Err,
                  QStringLiteral("%1: не удалось записать вывод (диск полон, канал закрыт или "
                                 "файл недоступен).\n")
                      .arg(QString::fromUtf8(kProgramName) +
                           (*command ? u' ' + QLatin1String(command) : QString())));
    return couldNot;
}

int printHelp(const QString& text) {
    writeText(Stream::Out, text);
    return 0;
}

namespace {
#ifdef _WIN32
constexpr char kServiceCommandLine[] =
    "  service  экспортёр как служба Windows: install, uninstall\n";
#else
// Fills the same place in the help text as the Windows line, so elsewhere the list of commands
// simply ends with serve.
constexpr char kServiceCommandLine[] = "";
#endif
}  // namespace

int runTopLevel(const QStringList& arguments) {
    // value(0) gives an empty string for an empty list, so no arguments and an empty first
    // argument end in the same "no command" answer.
    const QString first = arguments.value(0);
    if (first == QLatin1String("--version") && arguments.size() == 1) {
        writeText(Stream::Out, QStringLiteral("velmora-cli " VELMORA_VERSION "\n"));
        return 0;
    }
    if ((first == QLatin1String("--help") || first == QLatin1String("-h")) &&
        arguments.size() == 1) {
        return printHelp(
            QStringLiteral("Использование: %1 КОМАНДА [КЛЮЧИ]\n"
                           "Состояние и инициализация локальных модулей (ЛМ) магазинов из "
                           "командной строки, скриптов и систем мониторинга.\n"
                           "\n"
                           "Команды:\n"
                           "  status   состояние одного или многих ЛМ сразу (таблица или JSON)\n"
                           "  check    проверка одного ЛМ для Nagios, Icinga, Zabbix\n"
                           "  init     инициализация ЛМ, как кнопка ИНИЦИАЛИЗАЦИЯ\n"
                           "  serve    экспортёр Prometheus: состояние ЛМ для систем мониторинга\n"
                           "%2"
                           "\n"
                           "  --help     показать эту справку и выйти\n"
                           "  --version  показать версию и выйти\n"
                           "\n"
                           "Справка по команде: %1 КОМАНДА --help\n")
                .arg(QString::fromUtf8(kProgramName), QString::fromUtf8(kServiceCommandLine)));
    }
    if (first.isEmpty()) return usageError(nullptr, QStringLiteral("не указана команда."));
    // The same options with nothing after them have returned above, so here there are at least two
    // arguments and arguments[1] exists.
    if (first == QLatin1String("--version") || first == QLatin1String("--help") ||
        first == QLatin1String("-h"))
        return usageError(
            nullptr,
            QStringLiteral("лишний аргумент «%1».").arg(shownValue(arguments[1].left(64))));
    if (first.startsWith(u'-'))
        return usageError(nullptr,
                          QStringLiteral("неизвестный ключ «%1».").arg(shownValue(first.left(64))));
    return usageError(nullptr,
                      QStringLiteral("неизвестная команда «%1».").arg(shownValue(first.left(64))));
}

}  // namespace velmora::cli
