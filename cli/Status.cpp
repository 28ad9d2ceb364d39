/*
 * Runs the status command: the arguments become a Settings, one probe run asks the modules, and
 * each result is printed as a table row or a JSON object. The run pulls URLs through next, the
 * command line's first and then the hosts file's, and hands results to done, which also raises the
 * exit code. These callbacks share runStatus's locals without a lock, so they count on being
 * called one at a time. A wrong argument ends the command before any request, while a bad hosts
 * line is reported and skipped.
 */
#include "Status.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <QDateTime>
#include <memory>

#include "Duration.h"
#include "HostUrl.h"
#include "HostsFile.h"
#include "LocalModuleApi.h"
#include "ModuleState.h"
#include "Options.h"
#include "ProbePool.h"
#include "Program.h"
#include "ShownValue.h"
#include "Text.h"
#include "platform/Console.h"

namespace velmora::cli {

namespace {

const char kCommand[] = "status";

// arg() fills the lowest-numbered marker left, so the order of the calls matters: %1 and %2
// together, then %3, then %4. The limits come from the constants settingsOf checks against, but
// the default of 32 jobs is plain text and must be kept equal to Settings::jobs by hand.
QString helpText() {
    return QStringLiteral(
               "Использование: %1 status [--json] [--hosts ФАЙЛ] [--jobs N] [--timeout СЕКУНДЫ] "
               "[URL ...]\n"
               "Опрашивает ЛМ (по умолчанию %2) одновременно и выводит их состояние в порядке "
               "перечисления.\n"
               "URL записывается, как в поле адреса окна: http://адрес:порт.\n"
               "\n"
               "  --json             JSON Lines: по объекту на ЛМ (host, ok, status, version, "
               "inn,\n"
               "                     lastSync, lastSyncUtc, error, durationMs)\n"
               "  --hosts ФАЙЛ       адреса ЛМ из файла, по одному в строке; пустые строки и "
               "строки\n"
               "                     с # пропускаются; «-» — стандартный ввод\n"
               "  --jobs N           не больше N запросов одновременно (1–%3, по умолчанию 32)\n"
               "  --timeout СЕКУНДЫ  предел одного запроса (1–%4; по умолчанию 60 с на "
               "подключение,\n"
               "                     60 с без единого байта, 180 с на весь запрос)\n"
               "  --help             показать эту справку и выйти\n"
               "\n"
               "Код выхода: 0 — все ЛМ ответили ready; 1 — какой-то ЛМ в другом состоянии;\n"
               "2 — какой-то ЛМ не удалось опросить, он ответил не статусом или строка списка\n"
               "не содержит адреса; 3 — ошибка в командной строке.\n")
        .arg(QString::fromUtf8(kProgramName), QLatin1String(kDefaultHostText))
        .arg(kMaxJobs)
        .arg(kMaxTimeoutSeconds);
}

// The table's columns: at least this wide, two blanks between them.
constexpr int kHostWidth = 30, kStatusWidth = 16, kVersionWidth = 12, kSyncWidth = 24,
              kAgeWidth = 12;

// leftJustified pads but does not cut: a value longer than its column shifts the rest of the row,
// and the two blanks still part it from the next cell.
QString cell(const QString& text, int width) {
    return text.leftJustified(width) + QLatin1String("  ");
}

QString headerLine() {
    return cell(QStringLiteral("ЛМ"), kHostWidth) + cell(QStringLiteral("СТАТУС"), kStatusWidth) +
           cell(QStringLiteral("ВЕРСИЯ"), kVersionWidth) +
           cell(QStringLiteral("СИНХРОНИЗАЦИЯ (UTC)"), kSyncWidth) +
           cell(QStringLiteral("ДАВНОСТЬ"), kAgeWidth) + QStringLiteral("ИНН\n");
}

QString tableLine(const ModuleProbeResult& r, qint64 nowMs) {
    const QString host = cell(shownValue(r.url), kHostWidth);
    // A failed probe has one message in place of all further columns, cut to its first line so
    // that a module stays one row.
    if (!r.ok) return host + shownValue(firstLine(r.error)) + u'\n';
    const QString unknown = QStringLiteral("Unknown");
    const auto value = [&](const std::optional<QString>& v) {
        return v ? shownValue(*v) : unknown;
    };
    // Empty both when the module gave no time and when formatLastSync cannot render it. Time and
    // age then both read Unknown, and the age is computed only where r.lastSync is set.
    std::optional<QString> sync = r.lastSync ? formatLastSync(*r.lastSync) : std::nullopt;
    const qint64 ageSeconds = sync ? lastSyncAgeSeconds(*r.lastSync, nowMs) : 0;
    // A module whose clock runs ahead: the words check's WARNING uses.
    const QString age = !sync            ? unknown
                        : ageSeconds < 0 ? QStringLiteral("впереди на %1").arg(ageText(-ageSeconds))
                                         : ageText(ageSeconds);
    return host + cell(value(r.status), kStatusWidth) + cell(value(r.version), kVersionWidth) +
           cell(sync.value_or(unknown), kSyncWidth) + cell(age, kAgeWidth) + value(r.inn) + u'\n';
}

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// The length is passed in bytes of UTF-8, not in QString units, so a text with an embedded NUL is
// written whole.
void writeString(JsonWriter& w, const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    w.String(utf8.constData(), static_cast<rapidjson::SizeType>(utf8.size()));
}

// The key is written even without a value, as null, so that each object carries the same keys. The
// cast to void gives both arms of the conditional one type.
void writeOptional(JsonWriter& w, const char* name, const std::optional<QString>& value) {
    w.Key(name);
    value ? writeString(w, *value) : (void)w.Null();
}

QString jsonLine(const ModuleProbeResult& r) {
    rapidjson::StringBuffer buffer;
    JsonWriter w(buffer);
    w.StartObject();
    w.Key("host");
    writeString(w, r.url);
    w.Key("ok");
    w.Bool(r.ok);
    writeOptional(w, "status", r.status);
    writeOptional(w, "version", r.version);
    writeOptional(w, "inn", r.inn);
    w.Key("lastSync");
    r.lastSync ? (void)w.Int64(*r.lastSync) : (void)w.Null();
    writeOptional(w, "lastSyncUtc", r.lastSync ? isoUtc(*r.lastSync) : std::nullopt);
    writeOptional(w, "error", r.ok ? std::nullopt : std::optional<QString>(r.error));
    w.Key("durationMs");
    w.Int64(r.duration.count());
    w.EndObject();
    // The writer escapes C0 controls only; DEL, C1 and the invisible format characters are
    // escaped too, so that the line read on a terminal runs nothing and reads as it is,
    // while a JSON reader gets the same strings.
    const QString json =
        QString::fromUtf8(buffer.GetString(), static_cast<qsizetype>(buffer.GetSize()));
    QString line;
    line.reserve(json.size() + 1);
    const auto escaped = [](QChar c) {
        return QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    };
    for (qsizetype i = 0; i < json.size(); ++i) {
        const QChar c = json.at(i);
        if (c.isHighSurrogate() && i + 1 < json.size() && json.at(i + 1).isLowSurrogate()) {
            // Outside the BMP: as JSON escapes it, a pair of surrogates.
            const QChar low = json.at(++i);
            line += isControlOrFormat(QChar::surrogateToUcs4(c, low)) ? escaped(c) + escaped(low)
                                                                      : QString(c) + low;
        } else {
            line += isControlOrFormat(c.unicode()) ? escaped(c) : QString(c);
        }
    }
    return line + u'\n';
}

struct Settings {
    bool json = false;
    int jobs = 32;
    // 0 when --timeout is absent; the limits the help text names as defaults then hold.
    std::chrono::milliseconds timeout{0};
    QString hostsPath;  // empty: none
    QStringList urls;   // from the command line, checked
};

// Throws UsageError at the first wrong argument, so a Settings that is returned names at least one
// URL or a hosts file.
Settings settingsOf(const QStringList& arguments) {
    const Options options({{{QStringLiteral("--json")}},
                           {{QStringLiteral("--hosts")}, true},
                           {{QStringLiteral("--jobs")}, true},
                           {{QStringLiteral("--timeout")}, true}},
                          arguments);
    Settings s;
    s.json = options.has(QStringLiteral("--json"));
    if (s.json) writeOutputAsUtf8();
    s.jobs = static_cast<int>(options.number(QStringLiteral("--jobs"), 1, kMaxJobs, s.jobs));
    s.timeout =
        std::chrono::seconds(options.number(QStringLiteral("--timeout"), 1, kMaxTimeoutSeconds, 0));
    if (options.has(QStringLiteral("--hosts"))) {
        s.hostsPath = options.value(QStringLiteral("--hosts"));
        // An empty path means no file everywhere else, so --hosts "" would otherwise be ignored
        // silently.
        if (s.hostsPath.isEmpty())
            throw UsageError(QStringLiteral("--hosts: не указан файл списка ЛМ."));
    }
    for (const QString& argument : options.positional()) {
        const QString url = trimmedText(argument);
        if (const std::optional<QString> problem = urlProblem(url))
            throw UsageError(
                QStringLiteral("адрес «%1»: %2").arg(shownValue(url.left(256)), oneLine(*problem)));
        s.urls << url;
    }
    // The default module is asked only when nothing was named: a hosts file alone does not add it.
    if (s.urls.isEmpty() && s.hostsPath.isEmpty()) s.urls << QLatin1String(kDefaultHostText);
    return s;
}

// An answer without a status is not ready, so it leads to exit code 1 rather than 0.
bool isReady(const ModuleProbeResult& r) {
    return r.ok && r.status && parseModuleState(*r.status) == ModuleState::Ready;
}

}  // namespace

int runStatus(const QStringList& arguments) {
    // Looked for before the arguments are parsed, so help appears even beside wrong ones.
    if (arguments.contains(QLatin1String("--help")) || arguments.contains(QLatin1String("-h")))
        return printHelp(helpText());
    Settings settings;
    std::unique_ptr<HostsFile> hosts;
    try {
        settings = settingsOf(arguments);
        if (!settings.hostsPath.isEmpty()) {
            QString error;
            // Opened before the first request: a list that cannot be opened ends in a usage error
            // with nothing asked.
            hosts = HostsFile::open(settings.hostsPath, &error);
            if (!hosts) throw UsageError(error);
        }
    } catch (const UsageError& e) {
        return usageError(kCommand, e.text());
    }

    qsizetype fromCommandLine = 0;
    qint64 modules = 0;
    bool badLines = false;
    int exitCode = kStatusAllReady;
    // Read once, so that all ages in the table are measured from the same moment.
    const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
    // JSON Lines have no header; marking it as shown already keeps done from writing one.
    bool headerShown = settings.json;

    ProbeRun run;
    run.jobs = settings.jobs;
    // 1024 up to 256 jobs, then four per job: 1024 jobs give 4096.
    run.window = std::max<qsizetype>(1024, 4 * static_cast<qsizetype>(settings.jobs));
    run.timeout = settings.timeout;
    run.next = [&]() -> std::optional<QString> {
        if (fromCommandLine < settings.urls.size()) {
            ++modules;
            return settings.urls[fromCommandLine++];
        }
        // Loops over bad lines until one yields a URL, since returning nullopt here would end the
        // list early.
        while (hosts) {
            std::optional<HostsEntry> entry = hosts->next();
            if (!entry) break;
            if (entry->problem) {
                badLines = true;
                writeText(Stream::Err, QStringLiteral("%1, строка %2: %3\n")
                                           .arg(shownValue(settings.hostsPath))
                                           .arg(entry->line)
                                           .arg(oneLine(*entry->problem)));
                continue;
            }
            ++modules;
            return entry->url;
        }
        return std::nullopt;
    };
    run.done = [&](const ModuleProbeResult& r) {
        // The header waits for the first result, so a list without addresses prints only its
        // error.
        if (!std::exchange(headerShown, true)) writeText(Stream::Out, headerLine());
        writeText(Stream::Out, settings.json ? jsonLine(r) : tableLine(r, nowMs));
        // The code only rises: 2 replaces 0 or 1, while 1 replaces only 0, so the order of results
        // does not matter.
        if (!r.ok)
            exitCode = kStatusUnanswered;
        else if (!isReady(r) && exitCode == kStatusAllReady)
            exitCode = kStatusOtherState;
    };
    run.waiting = [] { flushOut(); };
    runProbes(run);
    flushOut();

    // A list that broke off midway leaves modules unasked, so the result is 2 even if those asked
    // were ready.
    if (hosts && !hosts->readError().isEmpty()) {
        writeText(Stream::Err, hosts->readError() + u'\n');
        return kStatusUnanswered;
    }
    // Only a hosts file can get here, as settingsOf otherwise supplies a URL. With bad lines the
    // list was not empty, and the next return reports 2.
    if (modules == 0 && !badLines)
        return usageError(kCommand, QStringLiteral("в списке ЛМ «%1» нет ни одного адреса.")
                                        .arg(shownValue(settings.hostsPath)));
    return badLines ? kStatusUnanswered : exitCode;
}

}  // namespace velmora::cli
