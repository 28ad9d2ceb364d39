/*
 * Runs one monitoring check from the command line to the exit code. The arguments become Settings,
 * or a UsageError that is printed as an UNKNOWN line; then the module is probed once and its
 * status and the age of its last synchronisation are weighed against the two thresholds. Past help
 * and version, each path ends in report or usage, which print the line and return the state's
 * number as the exit code. The performance text is built along the way, starting with the request
 * time, so that it is there for a failed probe too.
 */
#include "Check.h"

#include <QDateTime>

#include "Duration.h"
#include "HostUrl.h"
#include "LocalModuleApi.h"
#include "ModuleAddress.h"
#include "ModuleProbe.h"
#include "Options.h"
#include "Program.h"
#include "ShownValue.h"
#include "Status.h"
#include "Text.h"
#include "VelmoraVersion.h"
#include "platform/Console.h"
#include "platform/LocaleText.h"

namespace velmora::cli {

namespace {

// The ages are in seconds: 86400 and 259200. The help text spells these two and the timeout out by
// hand, so a change here needs one there; the port is filled in from its constant.
constexpr qint64 kDefaultWarningAge = 24 * 3600;
constexpr qint64 kDefaultCriticalAge = 72 * 3600;
constexpr qint64 kDefaultTimeout = 10;
constexpr qint64 kDefaultPort = 5995;
// A value in the one line of a monitoring overview.
constexpr qsizetype kShownChars = 64;

QString usageLine() {
    return QStringLiteral(
               "Использование: %1 check -H АДРЕС [-p ПОРТ] [-w ВОЗРАСТ] [-c ВОЗРАСТ] [-t СЕКУНДЫ]")
        .arg(QString::fromUtf8(kProgramName));
}

// The two arg calls bind to the literal alone, not to the usage line in front of it, which has had
// its own %1 filled already.
QString helpText() {
    return usageLine() +
           QStringLiteral(
               "\n"
               "Проверка одного ЛМ для систем мониторинга (Nagios, Icinga, Naemon, Zabbix):\n"
               "одна строка «LM OK - …», «LM WARNING - …», «LM CRITICAL - …» или «LM UNKNOWN - "
               "…»\n"
               "с данными производительности после « | ».\n"
               "\n"
               "  -H, --hostname АДРЕС    имя или адрес узла ЛМ (IPv4, IPv6 со скобками или без)\n"
               "                          либо URL, как в поле адреса окна (http://узел:порт);\n"
               "                          обязателен: без него ни один ЛМ не опрашивается\n"
               "  -p, --port ПОРТ         порт ЛМ, 1–65535 (по умолчанию %1; не вместе с URL в "
               "-H)\n"
               "  -w, --warning ВОЗРАСТ   WARNING, если последняя синхронизация старше (по "
               "умолчанию 24h)\n"
               "  -c, --critical ВОЗРАСТ  CRITICAL, если старше (по умолчанию 72h)\n"
               "  -t, --timeout СЕКУНДЫ   предел запроса, 1–%2 (по умолчанию 10)\n"
               "  -h, --help              показать эту справку и выйти\n"
               "  -V, --version           показать версию и выйти\n"
               "ВОЗРАСТ — секунды или числа с единицами s, m, h, d (в любом регистре):\n"
               "90, 15m, 1.5h, 24H, 1d12h.\n"
               "\n"
               "Состояния: ready — OK (WARNING/CRITICAL, если синхронизация старше -w/-c);\n"
               "initialization — WARNING; sync_error — WARNING (CRITICAL, если старше -c);\n"
               "not_configured, failure, ЛМ недоступен или не ответил вовремя — CRITICAL;\n"
               "ответ не статус ЛМ или неизвестный статус — UNKNOWN.\n"
               "\n"
               "Код выхода: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN (и ошибка в командной "
               "строке).\n")
               .arg(kDefaultPort)
               .arg(kMaxTimeoutSeconds);
}

// Without a default label the compiler can point out a state added to the enum but not here.
// Unknown, and a number outside the enum, reach the last return.
const char* stateName(PluginState state) {
    switch (state) {
        case PluginState::Ok:
            return "OK";
        case PluginState::Warning:
            return "WARNING";
        case PluginState::Critical:
            return "CRITICAL";
        case PluginState::Unknown:
            break;
    }
    return "UNKNOWN";
}

// Text in the plugin's line: one line, and never the "|" that starts the performance data.
QString pluginText(const QString& text) {
    // The bar is replaced by the similar broken bar, U+00A6, after shownValue has done its work,
    // so a bar left in its result is caught as well.
    QString shown = shownValue(text);
    shown.replace(u'|', QChar(0x00A6));
    return shown;
}

// A module's value there, short enough for a monitoring overview.
QString pluginValue(const QString& text) {
    // The limit counts UTF-16 units of the raw text: 64 stay as they are, 65 become the first 64
    // and an ellipsis. Cutting comes before cleaning, so the shown text may differ in length.
    return pluginText(text.size() > kShownChars ? text.left(kShownChars) + QChar(0x2026) : text);
}

// The enum's numbers are the plugin exit codes, hence the plain cast. The separator is left out
// together with empty performance data.
int report(PluginState state, const QString& text, const QString& performance = {}) {
    QString line = QStringLiteral("LM %1 - %2").arg(QLatin1String(stateName(state)), text);
    if (!performance.isEmpty()) line += QStringLiteral(" | ") + performance;
    writeText(Stream::Out, line + u'\n');
    return static_cast<int>(state);
}

// Goes to standard output, where a monitoring system reads a plugin's text, with the state line
// first and the usage line below. A wrong command line gives 3, so it isn't mistaken for a module
// that is down.
int usage(const QString& text) {
    writeText(Stream::Out, QStringLiteral("LM UNKNOWN - %1\n%2\n").arg(text, usageLine()));
    return static_cast<int>(PluginState::Unknown);
}

struct Settings {
    QString url;
    qint64 warningAge = kDefaultWarningAge;
    qint64 criticalAge = kDefaultCriticalAge;
    qint64 timeout = kDefaultTimeout;
};

// An absent option gives the fallback; one that is present but unreadable throws and never falls
// back silently. "-w 1.5h" gives 5400. The quoted value is cut to 64 characters to keep the
// message short.
qint64 ageOption(const Options& options, const QString& name, qint64 fallback) {
    if (!options.has(name)) return fallback;
    const QString text = options.value(name);
    const std::optional<qint64> age = parseDuration(text);
    if (!age)
        throw UsageError(QStringLiteral("%1: «%2» — не возраст (секунды или числа с единицами s, "
                                        "m, h, d: 90, 15m, 1.5h, 1d12h).")
                             .arg(name, shownValue(text.left(64))));
    return *age;
}

// Throws UsageError at the first problem found, before any request is made; runCheck turns it into
// the UNKNOWN answer.
Settings settingsOf(const QStringList& arguments) {
    const Options options({{{QStringLiteral("-H"), QStringLiteral("--hostname")}, true},
                           {{QStringLiteral("-w"), QStringLiteral("--warning")}, true},
                           {{QStringLiteral("-c"), QStringLiteral("--critical")}, true},
                           {{QStringLiteral("-p"), QStringLiteral("--port")}, true},
                           {{QStringLiteral("-t"), QStringLiteral("--timeout")}, true}},
                          arguments);
    if (!options.positional().isEmpty())
        throw UsageError(QStringLiteral("лишний аргумент «%1»; адрес ЛМ задаёт ключ -H.")
                             .arg(shownValue(options.positional().front().left(64))));
    // Never a default module: a monitor whose host macro came out empty would otherwise
    // report whatever answers on this machine as the host it is about.
    if (!options.has(QStringLiteral("-H")))
        throw UsageError(
            QStringLiteral("не указан ЛМ: ключ -H (имя или адрес узла) обязателен, "
                           "запрос не отправлен."));
    Settings s;
    // Stays empty when -p is absent, so that moduleAddress can tell a port that was asked for from
    // the default, which it gets separately.
    const std::optional<qint64> port =
        options.has(QStringLiteral("-p"))
            ? std::optional(options.number(QStringLiteral("-p"), 1, 65535, kDefaultPort))
            : std::nullopt;
    const ModuleAddress address =
        moduleAddress(trimmedText(options.value(QStringLiteral("-H"))), port, kDefaultPort);
    if (!address.problem.isEmpty()) throw UsageError(QStringLiteral("-H: %1").arg(address.problem));
    s.url = address.url;
    // A second check, on the finished URL rather than on what was typed. The problem text is
    // brought to one line because it lands in the plugin's status line.
    if (const std::optional<QString> problem = urlProblem(s.url))
        throw UsageError(QStringLiteral("-H: %1").arg(oneLine(*problem)));
    s.warningAge = ageOption(options, QStringLiteral("-w"), kDefaultWarningAge);
    s.criticalAge = ageOption(options, QStringLiteral("-c"), kDefaultCriticalAge);
    // Equal thresholds are accepted. The defaults take part: "-c 12h" alone is refused, since the
    // default warning age of 86400 s is above 43200 s.
    if (s.warningAge > s.criticalAge)
        throw UsageError(QStringLiteral("порог -w (%1) больше порога -c (%2).")
                             .arg(ageText(s.warningAge), ageText(s.criticalAge)));
    s.timeout = options.number(QStringLiteral("-t"), 1, kMaxTimeoutSeconds, kDefaultTimeout);
    return s;
}

bool is(const QString& status, const char* known) {
    return equalIgnoringCaseInUserLocale(status, QLatin1String(known));
}

}  // namespace

int runCheck(const QStringList& arguments) {
    // Looked for anywhere in the list before the options are parsed, so both work without -H and
    // next to arguments that would be refused.
    if (arguments.contains(QLatin1String("--help")) || arguments.contains(QLatin1String("-h")))
        return printHelp(helpText());
    if (arguments.contains(QLatin1String("--version")) || arguments.contains(QLatin1String("-V"))) {
        writeText(Stream::Out, QStringLiteral("velmora-cli check " VELMORA_VERSION "\n"));
        return 0;
    }
    Settings settings;
    try {
        settings = settingsOf(arguments);
    } catch (const UsageError& e) {
        return usage(e.text());
    }

    HttpClient client;
    const ModuleProbeResult r =
        probeModule(client, settings.url, std::chrono::seconds(settings.timeout));
    // The performance fields are value;warning;critical;minimum;maximum. There are no thresholds
    // for the time, so those stay empty: a count of 250 gives "time=0.250s;;;0;".
    QString performance = QStringLiteral("time=%1s;;;0;")
                              .arg(static_cast<double>(r.duration.count()) / 1000, 0, 'f', 3);
    if (!r.ok) {
        // Not reachable or too slow: CRITICAL; reached, but what came is no status: UNKNOWN.
        const PluginState state =
            r.failure == ProbeFailure::Network ? PluginState::Critical : PluginState::Unknown;
        // No status was obtained, so the line carries only the first line of the error and the
        // request time.
        return report(state, pluginText(firstLine(r.error)), performance);
    }

    // A missing status and an empty one both leave this string empty; r.status is what tells them
    // apart, in the text here and in the comparisons below.
    const QString status = r.status.value_or(QString());
    QString text = !r.status          ? QStringLiteral("статус не указан")
                   : status.isEmpty() ? QStringLiteral("статус пуст")
                                      : pluginValue(status);
    if (r.version) text += QStringLiteral(", версия ") + pluginValue(*r.version);
    std::optional<qint64> age;
    // A time that formatLastSync gives nothing for counts as no synchronisation: age stays empty
    // and neither threshold can be passed.
    if (r.lastSync && formatLastSync(*r.lastSync)) {
        // Milliseconds are cut down to whole seconds. A module whose clock is ahead of ours would
        // give a negative age, which is raised to 0.
        age = std::max<qint64>(0, (QDateTime::currentMSecsSinceEpoch() - *r.lastSync) / 1000);
        text += QStringLiteral(", синхронизация %1 назад").arg(ageText(*age));
        // Put in front of the time, with a blank between the two items. An age of 100000 s under
        // the default thresholds gives "last_sync_age=100000s;86400;259200;0; time=0.250s;;;0;".
        performance = QStringLiteral("last_sync_age=%1s;%2;%3;0; ")
                          .arg(*age)
                          .arg(settings.warningAge)
                          .arg(settings.criticalAge) +
                      performance;
    } else {
        text += QStringLiteral(", синхронизации не было");
    }
    // Strictly older: an age equal to the threshold has not passed it. As settingsOf refuses -w
    // above -c, being past critical implies being past warning.
    const bool pastWarning = age && *age > settings.warningAge;
    const bool pastCritical = age && *age > settings.criticalAge;

    if (r.status && is(status, "ready")) {
        // Names the threshold that decided the state. At 100000 s with the defaults that is the
        // warning one, shown as "1 дн".
        if (pastCritical || pastWarning)
            text += QStringLiteral(" (порог %1)")
                        .arg(ageText(pastCritical ? settings.criticalAge : settings.warningAge));
        return report(pastCritical  ? PluginState::Critical
                      : pastWarning ? PluginState::Warning
                                    : PluginState::Ok,
                      text, performance);
    }
    // The age has no say here: a module still initialising is a WARNING however old its data.
    if (r.status && is(status, "initialization"))
        return report(PluginState::Warning, text + QStringLiteral(": идёт инициализация ЛМ"),
                      performance);
    // Never OK, even with a fresh synchronisation, so only the critical threshold can change the
    // outcome.
    if (r.status && is(status, "sync_error"))
        return report(pastCritical ? PluginState::Critical : PluginState::Warning,
                      text + QStringLiteral(": ошибка синхронизации"), performance);
    if (r.status && is(status, "not_configured"))
        return report(PluginState::Critical, text + QStringLiteral(": ЛМ не инициализирован"),
                      performance);
    if (r.status && is(status, "failure"))
        return report(PluginState::Critical,
                      text + QStringLiteral(": внутренняя ошибка ЛМ, работа невозможна"),
                      performance);
    // Also reached with a missing or empty status. An old synchronisation doesn't raise this to
    // CRITICAL, but its age remains in the text and the performance data.
    return report(PluginState::Unknown, QStringLiteral("неизвестный статус ЛМ: ") + text,
                  performance);
}

}  // namespace velmora::cli
