/*
 * Runs the Prometheus exporter from a command line: arguments become Settings, the files they name
 * are loaded, and an Exporter's handlers are given to an HTTP server that runs until it is asked
 * to stop. Faults in the arguments or files travel as exceptions and end as a usage error before
 * any address is taken; failures to listen or run give kServeCannotStart. checkedServeArguments
 * shares the parsing and most of the file checks but starts nothing, and returns the arguments in
 * a form that can be run later. The order in runServe matters, because settings, web configuration
 * and handlers are moved from one stage to the next.
 */
#include "Serve.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "Duration.h"
#include "HostsFile.h"
#include "HttpServer.h"
#include "Options.h"
#include "Program.h"
#include "ShownValue.h"
#include "Status.h"
#include "TargetRule.h"
#include "Text.h"
#include "platform/Console.h"
#include "serve/Exporter.h"
#ifdef VELMORA_WEB_CONFIG
#include "serve/WebGate.h"
#endif
#include "serve/platform/Process.h"

namespace velmora::cli {

namespace {

// What ends the exporter here (cli/serve/platform/Process_*.cpp).
#ifdef _WIN32
constexpr char kStopEvents[] =
    "Останавливается по Ctrl+C, Ctrl+Break, закрытию консоли, выходу из системы\nи завершению "
    "работы Windows, а как служба (%1 service --help) — по её остановке";
#else
constexpr char kStopEvents[] = "Останавливается по SIGTERM, SIGINT или SIGHUP";
#endif

const char kCommand[] = "serve";
// Seconds, as --timeout takes them.
constexpr int kDefaultTimeout = 10;
constexpr int kDefaultMaxProbes = 64;
constexpr int kMaxProbes = 1024;
// Counts accepted modules only; lines that are skipped do not use it up.
constexpr qint64 kMaxTargets = 100'000;

// The first arg call fills %1 and %2, and each later one fills the lowest number left: %3 the
// largest timeout, %4 the default 10, %5 1024, %6 64 and %7 the stop events. Adding a placeholder
// means keeping the calls in that order.
QString helpText() {
    return QStringLiteral(
               "Использование: %1 serve [--listen АДРЕС:ПОРТ] [--targets ФАЙЛ] [--timeout "
               "СЕКУНДЫ]\n"
               "                        [--max-probes N] [--web.config.file ФАЙЛ] [--verbose]\n"
               "Экспортёр Prometheus для ЛМ: Prometheus опрашивает его, он — модули.\n"
               "\n"
               "  GET /probe?target=URL  состояние одного ЛМ (velmora_lm_up, velmora_lm_status,\n"
               "                         velmora_lm_last_sync_timestamp_seconds, "
               "velmora_lm_info,\n"
               "                         velmora_probe_duration_seconds)\n"
               "  GET /metrics           метрики самого экспортёра, а с --targets и всех ЛМ\n"
               "                         из файла (с меткой target), опрошенных одновременно\n"
               "\n"
               "  --listen АДРЕС:ПОРТ  где слушать (по умолчанию %2; [::1]:ПОРТ для IPv6).\n"
               "                       Без --web.config.file экспортёр без аутентификации:\n"
               "                       адрес не на loopback закрывайте средствами сети.\n"
               "                       --web.listen-address — то же самое\n"
               "  --targets ФАЙЛ       адреса ЛМ для /metrics, по одному в строке, как у status "
               "--hosts\n"
               "  --allow-targets ФАЙЛ сети (например 10.1.0.0/16) и имена компьютеров, по одному\n"
               "                       в строке: другие ЛМ экспортёр не опрашивает (ответ 403)\n"
               "  --timeout СЕКУНДЫ    предел одного опроса (1–%3, по умолчанию %4); меньше, если\n"
               "                       Prometheus даёт меньше "
               "(X-Prometheus-Scrape-Timeout-Seconds)\n"
               "  --max-probes N       не больше N опросов ЛМ одновременно (1–%5, по умолчанию "
               "%6);\n"
               "                       остальные ждут в пределах своего времени, иначе ответ 503\n"
               "  --web.config.file ФАЙЛ  TLS и пароли, как у экспортёров Prometheus:\n"
               "                       tls_server_config (cert_file, key_file, client_ca_file,\n"
               "                       client_auth_type, min_version) и basic_auth_users\n"
               "                       (хеши bcrypt); только в версии для Linux\n"
               "  --verbose            строка на каждый опрос в стандартный поток ошибок\n"
               "  --help               показать эту справку и выйти\n"
               "\n"
               "%7 (код 0). Код выхода 1 — не удалось\n"
               "занять адрес; 3 — ошибка в командной строке.\n")
        .arg(QString::fromUtf8(kProgramName), QLatin1String(kDefaultListen))
        .arg(kMaxTimeoutSeconds)
        .arg(kDefaultTimeout)
        .arg(kMaxProbes)
        .arg(kDefaultMaxProbes)
        .arg(QString::fromUtf8(kStopEvents).arg(QString::fromUtf8(kProgramName)));
}

// host and port are what the server listens on; listenText is the address as typed, for messages
// and for checkedServeArguments. Without --listen nothing parses kDefaultListen, so the defaults
// of host and port must name the same address as that text.
struct Settings {
    std::string host = "127.0.0.1";
    int port = 5997;
    QString listenText = QLatin1String(kDefaultListen);
    QString targetsPath;
    QString allowPath;
    QString webConfigPath;
    serve::ExporterSettings exporter;
    bool verbose = false;
};

// Splits at the last colon, because an IPv6 address has colons of its own: "[::1]:5997" gives
// "[::1]" and 5997, and the brackets are then taken off. ":5997" has no host and is refused. Port
// 0 is accepted and leaves the choice of a free port to the system.
void parseListen(const QString& text, Settings& s) {
    const qsizetype colon = text.lastIndexOf(u':');
    QString host = colon > 0 ? text.left(colon) : QString();
    if (host.startsWith(u'[') && host.endsWith(u']')) host = host.mid(1, host.size() - 2);
    const std::optional<qint64> port =
        colon > 0 ? parseWholeNumber(text.mid(colon + 1), 0, 65535) : std::nullopt;
    if (host.isEmpty() || !port)
        throw UsageError(QStringLiteral("--listen: «%1» — не АДРЕС:ПОРТ (например 127.0.0.1:5997).")
                             .arg(shownValue(text.left(64))));
    // The settings are changed only after both parts have passed.
    s.host = host.toStdString();
    s.port = static_cast<int>(*port);
    s.listenText = text;
}

// Checks the command line alone and opens none of the files it names; the callers load those
// afterwards. Throws UsageError.
Settings settingsOf(const QStringList& arguments) {
    const Options options(
        {{{QStringLiteral("--listen"), QStringLiteral("--web.listen-address")}, true},
         {{QStringLiteral("--web.config.file")}, true},
         {{QStringLiteral("--targets")}, true},
         {{QStringLiteral("--allow-targets")}, true},
         {{QStringLiteral("--timeout")}, true},
         {{QStringLiteral("--max-probes")}, true},
         {{QStringLiteral("--verbose")}}},
        arguments);
    if (!options.positional().isEmpty())
        throw UsageError(QStringLiteral("лишний аргумент «%1».")
                             .arg(shownValue(options.positional().front().left(64))));
    Settings s;
    // --web.listen-address arrives here too, since Options keeps a value under the option's first
    // name. Giving both spellings is therefore refused as a repeat.
    if (options.has(QStringLiteral("--listen")))
        parseListen(options.value(QStringLiteral("--listen")), s);
    s.exporter.timeout = std::chrono::seconds(
        options.number(QStringLiteral("--timeout"), 1, kMaxTimeoutSeconds, kDefaultTimeout));
    s.exporter.maxProbes = static_cast<int>(
        options.number(QStringLiteral("--max-probes"), 1, kMaxProbes, kDefaultMaxProbes));
    s.verbose = options.has(QStringLiteral("--verbose"));
    if (options.has(QStringLiteral("--web.config.file"))) {
        s.webConfigPath = options.value(QStringLiteral("--web.config.file"));
        // Catches "--web.config.file=", which Options accepts as an option with an empty value. An
        // empty path must not get through, because later code takes it to mean that the option was
        // not given.
        if (s.webConfigPath.isEmpty())
            throw UsageError(QStringLiteral("--web.config.file: не указан файл."));
#ifndef VELMORA_WEB_CONFIG
        // A build without web configuration refuses the option instead of ignoring it, so nobody
        // runs an exporter believing that passwords or TLS are on.
        throw UsageError(QStringLiteral(
            "--web.config.file (TLS и пароли) пока есть только в версии для Linux."));
#endif
    }
    if (options.has(QStringLiteral("--targets"))) {
        s.targetsPath = options.value(QStringLiteral("--targets"));
        if (s.targetsPath.isEmpty())
            throw UsageError(QStringLiteral("--targets: не указан файл списка ЛМ."));
    }
    if (options.has(QStringLiteral("--allow-targets"))) {
        s.allowPath = options.value(QStringLiteral("--allow-targets"));
        if (s.allowPath.isEmpty())
            throw UsageError(QStringLiteral("--allow-targets: не указан файл."));
    }
    return s;
}

// --allow-targets: the rule every probe keeps to from now on.
void readAllowedTargets(const Settings& s) {
    // Both callers do this before readTargets. targetRefusal is handed just the URL there, so a
    // rule it is to apply has to be set by then.
    QString error;
    std::shared_ptr<const TargetRule> rule = TargetRule::load(s.allowPath, &error);
    if (!rule) throw UsageError(QStringLiteral("--allow-targets: %1").arg(error));
    setProbeRule(std::move(rule));
}

// The modules of --targets; lines that name none are reported and skipped, as status --hosts
// does.
void readTargets(Settings& s) {
    QString error;
    const std::unique_ptr<HostsFile> file = HostsFile::open(s.targetsPath, &error);
    if (!file) throw UsageError(error);
    // Each module once, and its whole URL as its target label: two lines may not give one
    // series.
    QHash<QString, qint64> seen;
    while (std::optional<HostsEntry> entry = file->next()) {
        // Measured in UTF-8 bytes, not characters: a Cyrillic letter counts as two. Each check
        // below runs only while the line has no problem yet, so the first one found is the one
        // reported.
        if (!entry->problem && entry->url.toUtf8().size() > qsizetype(serve::kMaxTargetBytes))
            entry->problem =
                QStringLiteral("адрес ЛМ длиннее %1 байт.").arg(serve::kMaxTargetBytes);
        if (!entry->problem) {
            if (const auto first = seen.constFind(entry->url); first != seen.constEnd())
                entry->problem = QStringLiteral("ЛМ уже указан в строке %1.").arg(*first);
        }
        if (!entry->problem) entry->problem = targetRefusal(entry->url);
        if (entry->problem) {
            writeText(Stream::Err, QStringLiteral("%1, строка %2: %3\n")
                                       .arg(shownValue(s.targetsPath))
                                       .arg(entry->line)
                                       .arg(oneLine(*entry->problem)));
            continue;
        }
        // Tested before adding, so a list of exactly 100000 modules passes and the next accepted
        // one ends the reading with an error.
        if (static_cast<qint64>(s.exporter.targets.size()) >= kMaxTargets)
            throw UsageError(QStringLiteral("в списке ЛМ «%1» больше %2 адресов.")
                                 .arg(shownValue(s.targetsPath))
                                 .arg(kMaxTargets));
        // Remembered only once accepted: a refused line is never named as the first place of a
        // later one.
        seen.insert(entry->url, entry->line);
        s.exporter.targets.push_back(entry->url);
    }
    // The loop ends when next() gives nothing, so a read error has to be asked for separately;
    // otherwise a list cut short could pass for a complete one.
    if (!file->readError().isEmpty()) throw UsageError(file->readError());
    if (s.exporter.targets.empty())
        throw UsageError(QStringLiteral("в списке ЛМ «%1» нет ни одного адреса.")
                             .arg(shownValue(s.targetsPath)));
}

}  // namespace

// Loads the rule and the targets for the sake of their errors, which reach the caller as
// UsageError, then rebuilds the command line from the settings. Loading the rule also sets it in
// this process. The web configuration is not read here; only its path is passed on.
QStringList checkedServeArguments(const QStringList& arguments) {
    Settings s = settingsOf(arguments);
    if (!s.allowPath.isEmpty()) readAllowedTargets(s);
    if (!s.targetsPath.isEmpty()) readTargets(s);
    // Relative paths are resolved against the current directory now, so the returned arguments
    // still name the same files when run from another one.
    const auto absolute = [](const QString& path) {
        return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
    };
    // Listen address, timeout and probe limit are written out even when they are the defaults; the
    // options after them appear only if they were given.
    QStringList out{
        QStringLiteral("--listen"),
        s.listenText,
        QStringLiteral("--timeout"),
        QString::number(
            std::chrono::duration_cast<std::chrono::seconds>(s.exporter.timeout).count()),
        QStringLiteral("--max-probes"),
        QString::number(s.exporter.maxProbes)};
    if (!s.targetsPath.isEmpty()) out << QStringLiteral("--targets") << absolute(s.targetsPath);
    if (!s.allowPath.isEmpty()) out << QStringLiteral("--allow-targets") << absolute(s.allowPath);
    if (!s.webConfigPath.isEmpty())
        out << QStringLiteral("--web.config.file") << absolute(s.webConfigPath);
    if (s.verbose) out << QStringLiteral("--verbose");
    return out;
}

int runServe(int argc, char** argv) {
    QStringList arguments;
    // An existing Qt application supplies the arguments, already decoded; without one they are
    // decoded from argv in the local 8-bit encoding. Either way the first two, the program's name
    // and the sub-command, are left out.
    if (QCoreApplication::instance()) {
        arguments = QCoreApplication::arguments().mid(2);
    } else {
        for (int i = 2; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    }
    return runServe(arguments);
}

int runServe(const QStringList& arguments) {
    // Looked for before parsing, so help is shown even when the rest of the line is wrong, and
    // also when "--help" stands where a value would.
    if (arguments.contains(QLatin1String("--help")) || arguments.contains(QLatin1String("-h")))
        return printHelp(helpText());
    Settings settings;
#ifdef VELMORA_WEB_CONFIG
    serve::WebConfig web;
#endif
    // Everything that can be wrong with the arguments and their files comes up here, before a
    // socket is opened, and returns kExitUsage.
    try {
        settings = settingsOf(arguments);
        if (!settings.allowPath.isEmpty()) readAllowedTargets(settings);
        if (!settings.targetsPath.isEmpty()) readTargets(settings);
#ifdef VELMORA_WEB_CONFIG
        if (!settings.webConfigPath.isEmpty()) web = serve::readWebConfig(settings.webConfigPath);
    } catch (const serve::WebConfigError& e) {
        return usageError(kCommand, e.text());
#endif
    } catch (const UsageError& e) {
        return usageError(kCommand, e.text());
    }
    // Both stay false in a build without web configuration, so the messages below need no
    // conditional code.
    bool tls = false, authenticated = false;

    serve::holdStopRequests();
    const httpserver::Limits limits = serve::Exporter::serverLimits();
    // Two for each connection, two for each probe and 128 to spare: the default 64 probes ask for
    // 128 + 128 = 256 on top of the connections' share.
    serve::raiseSocketLimit(2 * limits.maxConnections +
                            2 * static_cast<std::size_t>(settings.exporter.maxProbes) + 128);

    // Declared before the exporter, so it is destroyed after it: the log function given to the
    // exporter holds a reference to this mutex.
    std::mutex logLock;
    if (settings.verbose) {
        settings.exporter.log = [&logLock](const QString& line) {
            // Lines logged from several threads are written one at a time and do not mix.
            std::lock_guard guard(logLock);
            writeText(Stream::Err, visibleText(line) + u'\n');
        };
    }
    // Counted now, because the next line moves the settings away.
    const std::size_t targets = settings.exporter.targets.size();
    serve::Exporter exporter(std::move(settings.exporter));
    httpserver::ServerOptions options;
    options.limits = limits;
    httpserver::Handlers handlers = exporter.handlers();
#ifdef VELMORA_WEB_CONFIG
    std::shared_ptr<serve::BasicAuth> auth;
    if (!settings.webConfigPath.isEmpty()) {
        // auth stays null when the configuration names no users: a file may set up TLS alone.
        if (!web.users.empty()) auth = std::make_shared<serve::BasicAuth>(std::move(web.users));
        // The exporter's handlers are wrapped, so the server is given only the guarded ones.
        // clientAuth is read here, before web.tls is reset below.
        handlers =
            serve::guardedHandlers(std::move(handlers), auth,
                                   web.tls ? web.tls->clientAuth : serve::ClientAuth::NoClientCert);
        if (web.tls) options.tls = serve::serverTls(*web.tls);
        // The parsed TLS settings have served their purpose once options.tls is built, so they are
        // not kept for the whole run.
        web.tls.reset();
    }
    // Read before options is moved into the server.
    tls = options.tls.enabled();
    authenticated = auth != nullptr;
#endif
    httpserver::Server server(std::move(handlers), std::move(options));
    // Holds what was really bound. Its port goes into the start line, and its loopback flag
    // decides whether the warnings about an open address are written.
    httpserver::Endpoint bound;
    try {
        bound = server.listen(settings.host, settings.port);
    } catch (const std::exception& e) {
        // The type of the exception chooses the message: a std::system_error brings the system's
        // own reason, and anything else is put down to the certificate and key when TLS is on, or
        // to the address when it is not.
        const auto* system = dynamic_cast<const std::system_error*>(&e);
        if (!system && tls) {
            writeText(Stream::Err,
                      QStringLiteral("%1 serve: TLS не запускается: сертификат (cert_file) и ключ "
                                     "(key_file) не в формате PEM или не пара друг другу.\n")
                          .arg(QString::fromUtf8(kProgramName)));
            return kServeCannotStart;
        }
        const QString cause = !system ? QStringLiteral("такого адреса нет")
                              : httpserver::isAddressInUse(*system)
                                  ? QStringLiteral("его уже занимает другая программа")
                                  : QString::fromLocal8Bit(system->code().message().c_str());
        writeText(Stream::Err, QStringLiteral("%1 serve: не удалось занять адрес %2: %3.\n")
                                   .arg(QString::fromUtf8(kProgramName),
                                        shownValue(settings.listenText), cause));
        return kServeCannotStart;
    }
    const httpserver::Endpoint where{settings.host, bound.port, false};
    QString line =
        QStringLiteral("%1 serve: экспортёр Prometheus слушает %2://%3 (/probe, /metrics")
            .arg(QString::fromUtf8(kProgramName),
                 tls ? QStringLiteral("https") : QStringLiteral("http"),
                 QString::fromStdString(where.hostPort()));
    if (targets) line += QStringLiteral("; ЛМ в --targets: %1").arg(targets);
    if (authenticated) line += QStringLiteral("; с паролем");
    writeText(Stream::Err, line + QStringLiteral(")\n"));
    // A log nobody can read: nothing would ever tell of what goes wrong.
    if (outputFailed(Stream::Err)) return kServeCannotStart;
    // The address bound, not its spelling: a name may resolve anywhere, a number be loopback.
    if (!bound.loopback && !authenticated)
        writeText(Stream::Err,
                  QStringLiteral("%1 serve: внимание: адрес %2 доступен не только с этой машины, "
                                 "а экспортёр без аутентификации; закройте его средствами сети.\n")
                      .arg(QString::fromUtf8(kProgramName), shownValue(settings.listenText)));
    else if (!bound.loopback && !tls)
        writeText(Stream::Err,
                  QStringLiteral("%1 serve: внимание: адрес %2 доступен не только с этой машины, "
                                 "а пароли идут по сети открытым текстом; включите TLS "
                                 "(tls_server_config).\n")
                      .arg(QString::fromUtf8(kProgramName), shownValue(settings.listenText)));

    int code = 0;
    try {
        // run does the serving and stop is handed over as the means to end it. A normal return
        // leaves the code at 0; an exception is written out and becomes kServeCannotStart.
        serve::runUntilAskedToStop([&server] { server.run(); }, [&server] { server.stop(); });
    } catch (const std::exception& e) {
        writeText(Stream::Err,
                  QStringLiteral("%1 serve: %2\n")
                      .arg(QString::fromUtf8(kProgramName), QString::fromLocal8Bit(e.what())));
        code = kServeCannotStart;
    }
    return code;
}

}  // namespace velmora::cli
