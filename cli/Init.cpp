/*
 * Runs the module's initialisation from the command line. runInit() gathers host, token, profile
 * and password into one Values, either from separate options and secret files or from a settings
 * file, and then hands them to runInitCommand() through getters, with the terminal in place of the
 * window's dialogs. The outcome's stage alone decides the rest: exitCodeOf() turns it into an exit
 * code and logSent() into a log line. Whatever is wrong with the input is thrown as UsageError and
 * ends in one catch, before the HTTP client is made.
 */
#include "Init.h"

#include <QDateTime>
#include <QFileInfo>

#include "HostUrl.h"
#include "HttpClient.h"
#include "InitCommand.h"
#include "ModuleProbe.h"
#include "NetworkFailureText.h"
#include "Options.h"
#include "Program.h"
#include "SecretFile.h"
#include "SettingsCommands.h"
#include "SettingsError.h"
#include "SettingsFile.h"
#include "ShownValue.h"
#include "TerminalDialogs.h"
#include "Text.h"
#include "platform/Console.h"
#include "platform/PrivateMemory.h"

namespace velmora::cli {

namespace {

const char kCommand[] = "init";

// One arg() call fills every "%1", in both usage lines and in the exit code notes. The exit codes
// listed here repeat the constants in Init.h and must change with them.
QString helpText() {
    return QStringLiteral(
               "Использование: %1 init --host URL --profile ИМЯ --token-file ФАЙЛ "
               "--password-file ФАЙЛ [--yes]\n"
               "       %1 init --settings ФАЙЛ [--yes]\n"
               "Запускает инициализацию ЛМ, как кнопка ИНИЦИАЛИЗАЦИЯ окна: те же проверки, тот "
               "же запрос\n"
               "текущего статуса и те же вопросы, тот же запрос инициализации.\n"
               "\n"
               "  --host URL            адрес ЛМ, как в поле адреса окна: http://адрес:порт\n"
               "  --profile ИМЯ         профиль ЛМ\n"
               "  --token-file ФАЙЛ     файл с токеном участника в одной строке; «-» — "
               "стандартный ввод\n"
               "  --password-file ФАЙЛ  файл с паролем ЛМ в одной строке; «-» — стандартный "
               "ввод\n"
               "  --settings ФАЙЛ       все четыре значения из файла настроек, сохранённого "
               "окном\n"
               "                        (токен и пароль расшифровываются, как при ЗАГРУЗИТЬ)\n"
               "  --yes                 ответить «да» на вопрос окна (ЛМ уже инициализирован,\n"
               "                        ошибка синхронизации); без --yes вопрос задаётся в "
               "терминале,\n"
               "                        а вне терминала инициализация не запускается\n"
               "  --help                показать эту справку и выйти\n"
               "\n"
               "Токен и пароль не передаются в командной строке и в окружении. Каждая "
               "отправленная\n"
               "инициализация записывается в стандартный поток ошибок одной строкой: время, "
               "ЛМ,\n"
               "профиль, итог.\n"
               "\n"
               "Код выхода: 0 — инициализация запущена; 1 — остановлена из-за состояния ЛМ или "
               "ответа\n"
               "на вопрос; 2 — ЛМ недоступен или ответил не статусом; 3 — ошибка в командной "
               "строке,\n"
               "файле секрета или файле настроек; 4 — ЛМ отказал в инициализации; 5 — вывод не "
               "удалось\n"
               "записать (итог инициализации покажет %1 status).\n")
        .arg(QString::fromUtf8(kProgramName));
}

// Starts out empty, and an option that was not given leaves its field so. runInit() does not
// demand any of the four; a missing one comes back as the SettingMissing stage and ends in
// kExitUsage.
struct Values {
    QString host, token, profile, password;
};

// The module's refusal in its own words, where the code has a known meaning.
QString refusalWords(int code) {
    switch (code) {
        case 401:
            return QStringLiteral(
                "ЛМ не принял профиль и пароль (401): проверьте учётные данные "
                "ЛМ.");
        case 403:
            return QStringLiteral(
                "ЛМ отказал в инициализации (403): токен участника не принят. "
                "Проверьте токен.");
        case 409:
            return QStringLiteral(
                "ЛМ уже выполняет инициализацию (409): дождитесь её окончания "
                "и проверьте состояние командой velmora-cli status.");
        case 503:
            return QStringLiteral(
                "ЛМ сейчас не может начать инициализацию (503): он в состоянии "
                "ошибки или перегружен. Проверьте его состояние командой "
                "velmora-cli status.");
        // An empty text tells exitCodeOf() to write nothing. After a 500, for example, the exit
        // code is still kInitRefused, but no advice is added.
        default:
            return {};
    }
}

// One line per initialisation sent, for a script's log: never the token or the password.
void logSent(const Values& values, const InitOutcome& outcome) {
    QString result;
    // Something like "200 OK". The phrase is the server's own text, so it passes through
    // shownValue before it reaches the terminal or a log.
    const QString answer =
        QStringLiteral("%1 %2").arg(outcome.statusCode).arg(shownValue(outcome.reasonPhrase));
    switch (outcome.stage) {
        case InitOutcome::Stage::Started:
            result = QStringLiteral("запущена (%1)").arg(answer);
            break;
        case InitOutcome::Stage::InitRejected:
            result = QStringLiteral("отклонена (%1)").arg(answer);
            break;
        // Of the stages runInit() passes here only InitFailed arrives at this case. There is no
        // status to show, so the cause stands in its place, cut to its first line because an entry
        // must stay on one line.
        default:
            result = QStringLiteral("не подтверждена: ответ не получен (%1)")
                         .arg(outcome.failure ? shownValue(firstLine(plainText(
                                                    networkFailureText(*outcome.failure))))
                                              : QString());
            break;
    }
    // The four texts go in with one arg() call, which does not look for markers in what it
    // inserts: a profile that contains "%4" is printed as it is.
    writeText(Stream::Err,
              QStringLiteral("%1 velmora-cli init: ЛМ %2, профиль %3: инициализация %4\n")
                  .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODate),
                       shownValue(trimmedText(values.host)),
                       shownValue(trimmedText(values.profile)), result));
}

// Also writes the closing words for some stages, so it is to be called once per run. The switch
// has no default, and whatever falls past it returns kInitStarted: a stage added to the enum needs
// its own case, or a script would read it as success.
int exitCodeOf(const InitOutcome& outcome, const TerminalDialogs& dialogs) {
    switch (outcome.stage) {
        case InitOutcome::Stage::SettingMissing:
            return kExitUsage;
        case InitOutcome::Stage::StatusUnavailable:
        // Shares its code with the unavailable status. A script can tell the two by the log line,
        // which runInit() writes for InitFailed and not for StatusUnavailable.
        case InitOutcome::Stage::InitFailed:
            return kInitUnreachable;
        case InitOutcome::Stage::NotConfirmed:
            // The line is left out when the dialogs report that they refused the question; the
            // exit code is the same either way.
            if (!dialogs.questionRefused())
                writeText(Stream::Err, QStringLiteral("Инициализация ЛМ не запущена.\n"));
            return kInitStopped;
        case InitOutcome::Stage::Declined:
            return kInitStopped;
        case InitOutcome::Stage::InitRejected:
            if (const QString words = refusalWords(outcome.statusCode); !words.isEmpty())
                writeText(Stream::Err, words + u'\n');
            return kInitRefused;
        case InitOutcome::Stage::Started:
            break;
    }
    return kInitStarted;
}

// An option that is absent gives an empty text, not an error. Must be called inside the try block
// of runInit(), which turns the UsageError into an exit code.
QString secretFrom(const Options& options, const QString& option, const SecretKind& kind) {
    if (!options.has(option)) return {};
    const SecretRead read = readSecretFile(options.value(option), kind);
    // Written before the value is looked at, so a warning is seen even when the read itself ends
    // in an error.
    if (!read.warning.isEmpty()) writeText(Stream::Err, read.warning + u'\n');
    if (!read.value) throw UsageError(read.error);
    return *read.value;
}

// The Load command's dialogs: the file named on the command line, and its message kept for a
// line of the command line's own.
struct LoadDialogs : Dialogs {
    QString path;
    bool refused = false;
    // Any message from loadSettings() sets the flag. Nothing is thrown here, so the load returns
    // as usual and valuesFromSettings() has to look at the flag afterwards.
    void showMessage(MessageKind, const QString&, const QString&) override { refused = true; }
    bool askYesNo(const QString&) override { return false; }
    std::optional<QString> chooseSaveFile(const FileDialogSetup&) override { return {}; }
    // Answers at once with the path from the command line, so the load goes ahead as if the user
    // had picked that file.
    std::optional<QString> chooseOpenFile(const FileDialogSetup&) override { return path; }
};

// The four values as the window's ЗАГРУЗИТЬ puts them into its edits.
Values valuesFromSettings(const QString& path) {
    const QFileInfo info(path);
    // A missing file and a folder are told apart here, because after the load a refusal is only a
    // flag and gets one common text.
    if (!info.exists())
        throw UsageError(QStringLiteral("файл настроек «%1» не найден.").arg(shownValue(path)));
    if (info.isDir())
        throw UsageError(QStringLiteral("«%1» — папка, а не файл настроек.").arg(shownValue(path)));
    Values values;
    LoadDialogs dialogs;
    dialogs.path = path;
    try {
        // Called with one setting at a time, which is stored by the name of its edit. Any name but
        // the three compared lands in the password, so a further setting would need a branch of
        // its own.
        loadSettings(dialogs, [&values](const SettingValue& setting) {
            QString* field = setting.name == QLatin1String("edLMHost")    ? &values.host
                             : setting.name == QLatin1String("edToken")   ? &values.token
                             : setting.name == QLatin1String("edProfile") ? &values.profile
                                                                          : &values.password;
            *field = setting.value;
        });
    } catch (const SettingsError& e) {
        throw UsageError(
            QStringLiteral("файл настроек «%1»: %2")
                .arg(shownValue(path), oneLine(plainText(QString::fromUtf8(e.what())))));
    }
    // Only reached when the load threw nothing. Without this check a file that could not be read
    // would go on as four empty values.
    if (dialogs.refused)
        throw UsageError(QStringLiteral("файл настроек «%1» не удалось прочитать: нет прав на "
                                        "чтение, файл занят или больше %2 КиБ.")
                             .arg(shownValue(path))
                             .arg(kSettingsFileMaxBytes / 1024));
    return values;
}

}  // namespace

int runInit(const QStringList& arguments) {
    // Looked for before the options are parsed, so help is shown even when the rest of the command
    // line is wrong.
    if (arguments.contains(QLatin1String("--help")) || arguments.contains(QLatin1String("-h")))
        return printHelp(helpText());
    // From here on the process holds a token and a password.
    velmora::keepMemoryPrivate();
    Values values;
    bool yes = false;
    try {
        // The flag `true` marks an option that takes a value; --yes stands alone.
        const Options options({{{QStringLiteral("--host")}, true},
                               {{QStringLiteral("--profile")}, true},
                               {{QStringLiteral("--token-file")}, true},
                               {{QStringLiteral("--password-file")}, true},
                               {{QStringLiteral("--settings")}, true},
                               {{QStringLiteral("--yes")}}},
                              arguments);
        yes = options.has(QStringLiteral("--yes"));
        if (!options.positional().isEmpty())
            throw UsageError(QStringLiteral("лишний аргумент «%1».")
                                 .arg(shownValue(options.positional().front().left(64))));
        const bool separate = options.has(QStringLiteral("--host")) ||
                              options.has(QStringLiteral("--profile")) ||
                              options.has(QStringLiteral("--token-file")) ||
                              options.has(QStringLiteral("--password-file"));
        if (options.has(QStringLiteral("--settings"))) {
            // Neither source overrides the other: a mix is refused, so it is never in doubt which
            // host a password goes to.
            if (separate)
                throw UsageError(
                    QStringLiteral("--settings не сочетается с --host, --profile, "
                                   "--token-file и --password-file."));
            values = valuesFromSettings(options.value(QStringLiteral("--settings")));
        } else {
            // Both reads would draw on the same stream, and the first would take what the second
            // needs. Checked before either file is touched.
            if (options.value(QStringLiteral("--token-file")) == QLatin1String("-") &&
                options.value(QStringLiteral("--password-file")) == QLatin1String("-"))
                throw UsageError(
                    QStringLiteral("со стандартного ввода читается только один "
                                   "секрет: токен или пароль."));
            values.host = options.value(QStringLiteral("--host"));
            values.profile = options.value(QStringLiteral("--profile"));
        }
        // An address the client would refuse is refused here, before anything is read or sent.
        const QString host = trimmedText(values.host);
        // An empty host is not refused here but left to runInitCommand(), like the other values
        // that are missing.
        if (!host.isEmpty()) {
            if (const std::optional<QString> problem = urlProblem(host))
                throw UsageError(QStringLiteral("адрес ЛМ «%1»: %2")
                                     .arg(shownValue(host.left(256)), oneLine(*problem)));
            // The command appends its paths to the host text as the window does.
            values.host = moduleBase(host);
        }
        // The files are read last, so a wrong address ends the run before standard input is
        // consumed. With --settings this must be skipped: the two options are absent then, and
        // secretFrom() would replace the loaded token and password with empty texts.
        if (!options.has(QStringLiteral("--settings"))) {
            values.token = secretFrom(options, QStringLiteral("--token-file"), kToken);
            values.password = secretFrom(options, QStringLiteral("--password-file"), kPassword);
        }
    } catch (const UsageError& e) {
        return usageError(kCommand, e.text());
    }

    TerminalDialogs terminal(yes);
    HttpClient client;
    // The getters hold references to `values`, which must therefore outlive the call. They are
    // matched by position (host, token, profile, password), and all four return a QString, so
    // their order needs care.
    const InitOutcome outcome = runInitCommand({[&] { return values.host; },
                                                [&] { return values.token; },
                                                [&] { return values.profile; },
                                                [&] { return values.password; },
                                                {},
                                                terminal,
                                                client});
    // Taken before the log line, so advice on a refusal comes first on the error stream and the
    // log line last.
    const int code = exitCodeOf(outcome, terminal);
    // The other stages end without an initialisation having been sent, and a log line for them
    // would claim one.
    if (outcome.stage == InitOutcome::Stage::Started ||
        outcome.stage == InitOutcome::Stage::InitRejected ||
        outcome.stage == InitOutcome::Stage::InitFailed)
        logSent(values, outcome);
    return code;
}

}  // namespace velmora::cli
